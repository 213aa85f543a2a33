# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS). CPack's .tar.gz
# names the account that ran cpack as the owner of every entry and holds an entry for each
# directory on the way, /etc, /usr, /lib and /opt among them; unpacked as root with
# tar -C / it would hand those directories to that account. So the archive is written
# again with GNU tar: every entry root's, and directory entries only for the directories
# the package owns (CPACK_MERROWFEN_OWNED_DIRECTORIES). tar leaves the system's own
# directories as they are then, and creates a missing one as root's.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
    return()
endif()

foreach(archive IN LISTS CPACK_PACKAGE_FILES)
    set(tree ${archive}.tree)
    file(REMOVE_RECURSE ${tree})
    file(MAKE_DIRECTORY ${tree})
    # -p: the modes as CPack wrote them, not as the umask of whoever packs would leave them.
    execute_process(COMMAND tar -x -p -z -f ${archive} -C ${tree} COMMAND_ERROR_IS_FATAL ANY)

    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${tree} ${tree}/*)
    set(kept "")
    foreach(entry IN LISTS entries)
        if(IS_DIRECTORY ${tree}/${entry} AND NOT IS_SYMLINK ${tree}/${entry})
            set(owned FALSE)
            foreach(dir IN LISTS CPACK_MERROWFEN_OWNED_DIRECTORIES)
                string(FIND "${entry}/" "${dir}/" at)
                if(at EQUAL 0)
                    set(owned TRUE)
                endif()
            endforeach()
            if(NOT owned)
                continue()
            endif()
        endif()
        list(APPEND kept ${entry})
    endforeach()
    list(SORT kept)
    list(JOIN kept "\n" listing)
    file(WRITE ${tree}.list "${listing}\n")

    # No entry writable by group or others, whatever the umask of the build left on the
    # directories CPack made.
    execute_process(
        COMMAND tar --create --gzip --file ${archive} --directory ${tree} --no-recursion
                --owner=root:0 --group=root:0 --mode=go-w
                --verbatim-files-from --files-from ${tree}.list
        COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree} ${tree}.list)
endforeach()
