#!/bin/sh
# The demo: the vimo tool and an example caller of the library, on the durable store, in a store
# and key file of the demo's own under the build folder, made afresh each run; the user's own
# attributes and key are never touched.
#   tools/demo.sh BUILD_FOLDER   (BUILD_FOLDER holds bin/vimo and bin/vimo-example)
set -eu
build=$1
demo=$(cd "$build" && pwd)/demo
rm -rf "$demo"
mkdir -m 700 "$demo"
export VIMO_STORE="$demo/attributes.db" VIMO_KEY_FILE="$demo/secret.key"
vimo=$build/bin/vimo
echo "== the vimo tool ($("$vimo" --version)) on the demo's own store:"
"$vimo" where
(
  set -x
  "$vimo" --trace set display:/brightness 70
  "$vimo" --trace get display:/brightness
  printf 's3cr3t\n' | "$vimo" set-secret account:/token
  "$vimo" get-secret account:/token
  "$vimo" key-type display:/brightness
)
echo "== a caller of the library, with a list of listeners"
"$build/bin/vimo-example"
echo "== the demo's store and key are in $demo; remove the folder when done"
