#!/usr/bin/env bash
# Makes the fuzz targets' seed corpora in BUILD_DIR/seeds/<target>/ (default
# build/fuzz): real TUF metadata and a real release from merrowfen-repo with fresh
# keys, and small hand-made inputs for the other parsers. Everything is made anew on
# each run and stays in the build tree; nothing generated belongs in git.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
repo_tool="$build/deploy/merrowfen-repo"
seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"/{config,shell_words,tool_line,tuf_metadata,release_archive,version}

# The update repository: fresh keys, a release, a root rotation, a target with custom
# metadata, so every role and every file kind of a real repository is among the seeds.
work="$seeds/repo-work"
mkdir -p "$work/release/app"
printf '{"REPO_DIR": "repo", "KEYS_DIR": "keys"}\n' >"$work/settings.json"
printf '#!/bin/sh\necho Merrowfen\n' >"$work/release/main"
chmod 755 "$work/release/main"
printf 'release data\n' >"$work/release/app/data.txt"
tool() { "$repo_tool" --settings "$work/settings.json" "$@" >/dev/null; }
tool init
tool add-release --version 4.1 --change "first change" --change "second change" "$work/release"
tool rotate-key root
tool add-target --path extra/notes.txt --custom '{"changes": ["x"], "n": [1, {"k": null}]}' \
    "$work/release/app/data.txt"
cp "$work"/repo/metadata/*.json "$seeds/tuf_metadata/"
# The root the other seeds were signed under; the metadata target checks against it.
cp "$work/repo/metadata/1.root.json" "$seeds/trusted_root.json"
# A delegation (unsigned: parsing and path matching, not the signature, are the point).
/usr/bin/python3 - "$work/repo/metadata/3.targets.json" "$seeds/tuf_metadata/delegated.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
key = next(iter(json.load(open(sys.argv[1].replace("3.targets", "1.root")))["signed"]["keys"].values()))
doc["signed"]["delegations"] = {
    "keys": {"ab" * 32: key},
    "roles": [
        {"name": "releases", "keyids": ["ab" * 32], "threshold": 1, "terminating": True,
         "paths": ["Merrowfen-*.tar.gz", "extra/*/notes?.txt", "[a-z]*"]},
        {"name": "hashed", "keyids": ["ab" * 32], "threshold": 1, "terminating": False,
         "path_hash_prefixes": ["8f", "0"]},
    ],
}
json.dump(doc, open(sys.argv[2], "w"))
PY

# Release archives: the real one, its tar stream uncompressed (what the target
# mutates best), and a tar with a directory, a link and a hard link.
release=$(ls "$work"/repo/targets/*.Merrowfen-4.1.tar.gz)
cp "$release" "$seeds/release_archive/release.tar.gz"
gzip -dc "$release" >"$seeds/release_archive/release.tar"
/usr/bin/python3 - "$seeds/release_archive/links.tar" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as tar:
    def add(name, kind, data=b"", link="", mode=0o644):
        info = tarfile.TarInfo(name)
        info.type, info.linkname, info.mode, info.size = kind, link, mode, len(data)
        tar.addfile(info, io.BytesIO(data) if data else None)
    add("app", tarfile.DIRTYPE, mode=0o755)
    add("app/main", tarfile.REGTYPE, b"#!/bin/sh\n", mode=0o755)
    add("app/up", tarfile.SYMTYPE, link="..")
    add("app/same", tarfile.LNKTYPE, link="app/main")
PY
rm -rf "$work"

# The configuration file.
i=0
config() { i=$((i + 1)); printf '%s\n' "$1" >"$seeds/config/$i.json"; }
config '{"REPOSITORIES": [{"REPO_NAME": "home", "REPO_BACKEND": "LOCAL", "REPO_URL": "/srv/backup", "RESTIC_PASSWORD": "pw", "RESTIC_PACK_SIZE": "64", "FILES_TO_BACKUP": "/home '\''/srv/my data'\''", "EXCLUDE_FILES": "*.tmp", "BACKUP_INTERVAL": 60}], "LOG_LEVEL": "INFO"}'
config '{"REPOSITORIES": [{"REPO_NAME": "s3", "REPO_BACKEND": "S3", "REPO_URL": "s3:host/b", "RESTIC_PASSWORD": "p", "RESTIC_PACK_SIZE": "16", "FILES_TO_BACKUP": "/etc", "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 0.5, "AWS_ACCESS_KEY_ID": "id", "AWS_SECRET_ACCESS_KEY": "secret"}]}'
config '{"REPOSITORIES": [{"REPO_BACKEND": "REST", "FILES_TO_BACKUP": "", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 1, "REST_USER": "u", "REST_PASSWORD": null}, {"FILES_TO_BACKUP": null}, {"REPO_BACKEND": "s3", "FILES_TO_BACKUP": "a", "RESTIC_PASSWORD": "p", "BACKUP_INTERVAL": 1}, 7]}'
config '{"REPOSITORIES": {}, "x": [1, 2.5, -3, true, false, null, "\u00e4\ud83d\ude00"]}'

# Lines of the backup tool's output, several to an input as the tool writes them.
printf '%s\n' '{"message_type":"status","percent_done":0.5,"total_files":10,"files_done":5,"current_files":["/home/a b"]}' \
    '' '   ' 'not json at all' '42' \
    '{"message_type":"summary","files_new":1,"files_changed":0,"files_unmodified":3,"dirs_new":0,"dirs_changed":1,"dirs_unmodified":2,"data_added":1024,"total_files_processed":4,"total_bytes_processed":4096,"total_duration":1.25,"snapshot_id":"deadbeef"}' \
    >"$seeds/tool_line/restic.txt"
printf '{"message_type":"verbose_status","action":"new","item":"/x"}\r\n{"a":[{"b":{}}]}\r{"message_type":null}' \
    >"$seeds/tool_line/line_ends.txt"
# What the compact echo must write as nlohmann does: escapes, surrogates, numbers of
# every form, a key twice.
printf '%s\n' '{"message_type":"verbose_status","action":"new","item":"/d/new\nline \"q\" \\ \t\u0000\u001f\u007f\/ \ud83d\ude00 ü"}' \
    '{"s":"\udc00"}' \
    '{"message_type":"error","error":{"Op":"read","Path":"/proc/self/mem","Err":5},"during":"archival","item":"/proc/self/mem"}' \
    '{"n":[0,-0,1.0,-0.0,1E5,1e-7,0.1,1e400,1e-400,18446744073709551616,-9223372036854775809,123456789012345678901234567890]}' \
    '{"a":1,"a":{"a":2},"message_type":5,"message_type":"summary"}' \
    >"$seeds/tool_line/echo.txt"

# Texts of FILES_TO_BACKUP.
printf '%s' "/home '/srv/my data'" >"$seeds/shell_words/1"
printf '%s' 'a\ b "c \"d\" \\ \x" '\'''\'' "" e#f' >"$seeds/shell_words/2"
printf 'one\ttwo\r\nthree\v\ffour' >"$seeds/shell_words/3"

# Versions: the installed one first, then candidates.
printf '4.0\n4.1\n4.1rc1' >"$seeds/version/1"
printf '4.0.1\n10.0\n4.1a1' >"$seeds/version/2"
printf '4\n4.0.0\n4.0b2' >"$seeds/version/3"

# Deeply nested JSON of about 20 kB for every JSON reader, and a long line of the
# tool's output: faults of deep nesting show only past 16 kB, which mutations alone
# reach slowly. Larger seeds would make every mutation that large and slow.
/usr/bin/python3 - "$seeds" <<'PY'
import sys
seeds = sys.argv[1]
deep = "[" * 10000 + "]" * 10000
open(f"{seeds}/tuf_metadata/deep.json", "w").write('{"signatures":[],"signed":' + deep + "}")
open(f"{seeds}/config/deep.json", "w").write('{"REPOSITORIES":[{"FILES_TO_BACKUP":' + deep + "}]}")
open(f"{seeds}/tool_line/deep.txt", "w").write('{"message_type":' + deep + "}\n")
open(f"{seeds}/tool_line/long.txt", "w").write('{"message_type":"status","x":"' + "a" * 20000 + '"}\n')
PY

echo "fuzz seeds: $seeds"
