; The Windows installer of Merrowfen, built by scripts/package_windows.sh:
;   makensis -DVERSION=4.0 -DSTAGE=<the packaged Merrowfen folder> -DOUTFILE=<setup.exe>
;            -DSOURCE=<this folder> merrowfen.nsi
; Per machine into %ProgramFiles%\Merrowfen, the folder the packaged program is made for
; (its configuration and logs lie one folder above it), in one of two forms: a Windows
; service (the default) or a program started at log-on of the installing account.
; Silent: setup.exe /S [/MODE=service|logon]. The access lists are set by the program's
; own hidden step (main.exe --installer-step), not by icacls.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!ifndef VERSION | FILE_VERSION | STAGE | OUTFILE | SOURCE
    !error "VERSION, FILE_VERSION, STAGE, OUTFILE and SOURCE must be defined"
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Merrowfen"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SERVICE Merrowfen

Name "Merrowfen ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Merrowfen"
ShowInstDetails show
ShowUninstDetails show
BrandingText "Merrowfen ${VERSION}"
VIProductVersion "${FILE_VERSION}"
VIAddVersionKey "ProductName" "Merrowfen"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Merrowfen ${VERSION} Setup"
VIAddVersionKey "LegalCopyright" "The Merrowfen developers"

Var Mode          ; service | logon
Var DataDir       ; %PROGRAMDATA%\Merrowfen
Var UserAccess    ; what the log-on form's account may do in the installation's folders
Var ServiceRadio
Var LogonRadio

Page custom FormPage FormPageLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
    SetRegView 64
    SetShellVarContext all
    ; The packaged program finds its configuration one folder above its own: the folder
    ; is fixed, /D= or a choice of the user's would only break that.
    StrCpy $INSTDIR "$PROGRAMFILES64\Merrowfen"
    ; An installation's form stays the default of the next one.
    ReadRegStr $Mode HKLM "${UNINSTALL_KEY}" "MerrowfenForm"
    ${If} $Mode != logon
        StrCpy $Mode service
    ${EndIf}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/MODE=" $1
    ${IfNot} ${Errors}
        ${If} $1 == service
            StrCpy $Mode service
        ${ElseIf} $1 == logon
            StrCpy $Mode logon
        ${Else}
            MessageBox MB_ICONSTOP "MODE must be service or logon, not '$1'." /SD IDOK
            SetErrorLevel 2
            Quit
        ${EndIf}
    ${EndIf}
FunctionEnd

Function FormPage
    nsDialogs::Create 1018
    Pop $0
    ${If} $0 == error
        Abort
    ${EndIf}
    ReadEnvStr $1 USERNAME
    ${NSD_CreateLabel} 0 0 100% 20u "How should Merrowfen run on this computer?"
    Pop $0
    ${NSD_CreateRadioButton} 0 24u 100% 12u "As a Windows service (runs with nobody logged on; no tray icon)"
    Pop $ServiceRadio
    ${NSD_CreateRadioButton} 0 40u 100% 12u "At log-on of $1 only (with the tray icon; no console window)"
    Pop $LogonRadio
    ${NSD_CreateLabel} 0 60u 100% 40u "The configuration is $PROGRAMFILES64\config.json, the settings $APPDATA\Merrowfen\merrowfen.env. Both are kept when Merrowfen is installed again or removed."
    Pop $0
    ${If} $Mode == logon
        ${NSD_Check} $LogonRadio
    ${Else}
        ${NSD_Check} $ServiceRadio
    ${EndIf}
    nsDialogs::Show
FunctionEnd

Function FormPageLeave
    ${NSD_GetState} $LogonRadio $0
    ${If} $0 == ${BST_CHECKED}
        StrCpy $Mode logon
    ${Else}
        StrCpy $Mode service
    ${EndIf}
FunctionEnd

; Runs one of the program's installer steps; a failure ends the installation, since what
; it would leave (a folder anyone may write, say) is worse than none.
!macro Step ARGS
    nsExec::ExecToLog '"$INSTDIR\main.exe" --installer-step ${ARGS}'
    Pop $0
    ${If} $0 != 0
        DetailPrint 'main.exe --installer-step ${ARGS}: status $0'
        MessageBox MB_ICONSTOP 'Merrowfen could not be set up (installer step: ${ARGS}).' /SD IDOK
        SetErrorLevel 1
        Quit
    ${EndIf}
!macroend

; The service and every program of the installation end: the service through the service
; manager (which waits for its stop), what is left, in every session, by the program's step.
!macro EndRunning UN
Function ${UN}EndRunning
    nsExec::ExecToLog '"$SYSDIR\net.exe" stop ${SERVICE}'
    Pop $0
    ${If} ${FileExists} "$INSTDIR\main.exe"
        nsExec::ExecToLog '"$INSTDIR\main.exe" --installer-step end-programs "$INSTDIR"'
        Pop $0
    ${EndIf}
FunctionEnd
!macroend
!insertmacro EndRunning ""
!insertmacro EndRunning "un."

; A file of the installation one folder above it (the configuration, the logs, the lock)
; made when missing, never truncated, with the installation's access list.
!macro OwnFile PATH
    ${IfNot} ${FileExists} "${PATH}"
        FileOpen $0 "${PATH}" a
        FileClose $0
    ${EndIf}
    !insertmacro Step 'protect "${PATH}" $UserAccess'
!macroend

Section "Merrowfen"
    SetRegView 64
    SetShellVarContext all
    StrCpy $DataDir "$APPDATA\Merrowfen"
    ${If} $Mode == logon
        StrCpy $UserAccess write
    ${Else}
        StrCpy $UserAccess ""
    ${EndIf}

    Call EndRunning

    SetOutPath "$INSTDIR"
    File "${STAGE}\main.exe"
    File "${STAGE}\root.json"
    File "${STAGE}\merrowfen_windows_64.exe"
    File "${STAGE}\config.schema.json"
    File "${STAGE}\README.md"
    File "${STAGE}\LICENSES.txt"
    !if /FileExists "${STAGE}\merrowfen-logon.exe"
        File "${STAGE}\merrowfen-logon.exe"
    !endif
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; Any user may make folders in %PROGRAMDATA%: the program's folder gets its list
    ; whoever made it, and what was planted in it loses its own.
    !insertmacro Step 'protect "$DataDir" $UserAccess'
    ; The program trusts a root it finds in the cache over the one installed with it, so a
    ; cache from before (planted, or of an older installation) goes; the installed root
    ; starts it anew. The step above has refused links in it, so this removes only the cache.
    RMDir /r "$DataDir\update_cache"
    !insertmacro Step 'protect "$DataDir\update_cache" $UserAccess'
    ${IfNot} ${FileExists} "$DataDir\merrowfen.env"
        File "/oname=$DataDir\merrowfen.env" "${SOURCE}\merrowfen.env"
    ${EndIf}

    ; The example configuration only where there is none; it holds passwords once filled
    ; in, so only the installation's accounts read it.
    ${IfNot} ${FileExists} "$PROGRAMFILES64\config.json"
        File "/oname=$PROGRAMFILES64\config.json" "${SOURCE}\config.example.json"
    ${EndIf}
    ${If} $Mode == logon
        !insertmacro Step 'protect "$PROGRAMFILES64\config.json" read'
        ; The program of the log-on form writes its lock and logs beside the configuration
        ; and replaces its own files in an update.
        !insertmacro Step 'grant "$INSTDIR" write'
    ${Else}
        !insertmacro Step 'protect "$PROGRAMFILES64\config.json"'
        ; An earlier log-on form's grant on the installation goes.
        !insertmacro Step 'inherit "$INSTDIR"'
    ${EndIf}
    !insertmacro OwnFile "$PROGRAMFILES64\merrowfen.lock"
    !insertmacro OwnFile "$PROGRAMFILES64\backup.log"
    !insertmacro OwnFile "$PROGRAMFILES64\merrowfen-console.log"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Merrowfen"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Merrowfen developers"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\main.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "MerrowfenForm" "$Mode"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

    ${If} $Mode == service
        DeleteRegValue HKCU "${RUN_KEY}" "Merrowfen"
        ; create for a new installation; config for one there is (wine's sc has no config,
        ; and there the path and settings are the same ones anyway).
        nsExec::ExecToLog '"$SYSDIR\sc.exe" create ${SERVICE} binPath= "\"$INSTDIR\main.exe\" --service" start= auto obj= LocalSystem DisplayName= Merrowfen'
        Pop $0
        ${If} $0 != 0
            nsExec::ExecToLog '"$SYSDIR\sc.exe" config ${SERVICE} binPath= "\"$INSTDIR\main.exe\" --service" start= auto obj= LocalSystem DisplayName= Merrowfen'
            Pop $0
        ${EndIf}
        nsExec::ExecToLog '"$SYSDIR\sc.exe" description ${SERVICE} "Unattended backups with restic, report mails and self-update"'
        Pop $0
        ; A crash is followed by a start a minute later, three times a day at most.
        nsExec::ExecToLog '"$SYSDIR\sc.exe" failure ${SERVICE} reset= 86400 actions= restart/60000/restart/60000/restart/60000'
        Pop $0
        nsExec::ExecToLog '"$SYSDIR\sc.exe" start ${SERVICE}'
        Pop $0
        ${If} $0 != 0
            DetailPrint "The service did not start (status $0): see $PROGRAMFILES64\merrowfen-console.log"
        ${EndIf}
    ${Else}
        nsExec::ExecToLog '"$SYSDIR\sc.exe" delete ${SERVICE}'
        Pop $0
        ; The installing account's own start entry: the installation is for that account
        ; alone, and an entry of the machine's would start it for everyone who logs on.
        WriteRegStr HKCU "${RUN_KEY}" "Merrowfen" '"$INSTDIR\merrowfen-logon.exe"'
        DetailPrint "Merrowfen starts at the next log-on of this account."
    ${EndIf}
SectionEnd

Section "Uninstall"
    SetRegView 64
    SetShellVarContext all
    Call un.EndRunning
    nsExec::ExecToLog '"$SYSDIR\sc.exe" delete ${SERVICE}'
    Pop $0
    DeleteRegValue HKCU "${RUN_KEY}" "Merrowfen"

    Delete "$INSTDIR\main.exe"
    Delete "$INSTDIR\root.json"
    Delete "$INSTDIR\merrowfen_windows_64.exe"
    Delete "$INSTDIR\merrowfen-logon.exe"
    Delete "$INSTDIR\config.schema.json"
    Delete "$INSTDIR\README.md"
    Delete "$INSTDIR\LICENSES.txt"
    Delete "$INSTDIR\uninstall.exe"
    ; What a self-update leaves in the folder: its batch's record of the copy, and the old
    ; program where the batch could not remove it. Else the folder would stay.
    Delete "$INSTDIR\install.log"
    Delete "$INSTDIR\main.exe.old"
    RMDir "$INSTDIR"
    ; The update cache goes; the settings, the configuration and the logs stay.
    RMDir /r "$APPDATA\Merrowfen\update_cache"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
