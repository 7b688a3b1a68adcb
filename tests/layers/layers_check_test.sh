#!/usr/bin/env bash
# The layers check against a small tree: every include along the arrows
# passes, and each include against them fails with its file and line.
set -uo pipefail
check="$(dirname "$0")/layers_check.sh"
report="layers: "
. "$(dirname "$0")/planted_cases.bash"

clean_tree() {
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/{pc,velk,netware,app,fileserver,wire}
  printf '#include <stdio.h>\n#include "pcinternal.h"\n#include "pc/pc.h"\n' >"$tree/pc/video.cpp"
  printf '#include "pc/pc.h"\n#include "velk/velk.h"\n' >"$tree/velk/velkcore.cpp"
  printf '#include "wire/protocol.h"\n#include "wire/uniquefd.h"\n#include "pc/pc.h"\n' \
    >"$tree/netware/nwcalls.cpp"
  printf '#include "velk/velk.h"\n#include "netware/netware.h"\n#include "pc/pc.h"\n' \
    >"$tree/app/users.cpp"
  printf '#include "wire/bigendian.h"\n' >"$tree/wire/protocol.h"
  printf '#include "wire/layout.h"\n#include "wire/protocol.h"\n' >"$tree/wire/calls.cpp"
  printf '#include "fileserver/state.h"\n#include "wire/protocol.h"\n' >"$tree/fileserver/loop.cpp"
}

# file | include planted at its end
cases=(
  "velk/velkcore.cpp|#include \"netware/netware.h\""
  "velk/velkcore.cpp|#include \"app/quillor.h\""
  "velk/velkcore.cpp|#include \"../app/quillor.h\""
  "pc/video.cpp|#include \"velk/velk.h\""
  "pc/video.cpp|#include <netware/netware.h>"
  "netware/nwcalls.cpp|#include \"app/users.h\""
  "netware/nwcalls.cpp|#include \"velk/velk.h\""
  "netware/nwcalls.cpp|#include \"fileserver/state.h\""
  "app/users.cpp|#include \"wire/protocol.h\""
  "app/users.cpp|#include \"pc/render.h\""
  "velk/velkcore.cpp|#include \"pc/pcinternal.h\""
  "app/users.cpp|#include \"velk/velkint.h\""
  "app/users.cpp|#include \"netware/nwclient.h\""
  "netware/nwcalls.cpp|#include \"pc/terminfo.h\""
  "fileserver/loop.cpp|#include \"pc/pc.h\""
  "fileserver/loop.cpp|#include \"velk/velk.h\""
  "fileserver/loop.cpp|#include \"app/quillor.h\""
  "wire/protocol.h|#include \"fileserver/state.h\""
  "wire/protocol.h|#include \"pc/pc.h\""
  "velk/velkcore.cpp|#include \"wire/protocol.h\""
  "netware/nwcalls.cpp|#include \"wire/layout.h\""
  "fileserver/loop.cpp|#include \"wire/layout.h\""
)
run_planted_cases
