#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds examples/marketplace_search against
# the installed package alone and runs it against the marketplace API stand-in; then
# builds and runs a consumer that puts the library into a shared object. Neither
# consumer sets a C++ standard.
#   installed_example_test.sh BUILD_DIR SOURCE_DIR STANDIN_EXE VERSION
set -euo pipefail
build_dir=$1 source_dir=$2 standin=$3 version=$4
work=$(mktemp -d)
standin_pid=
cleanup() {
  if [[ -n $standin_pid ]]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/lib/cmake/OstrelleShared/OstrelleSharedConfig.cmake"
test -f "$work/prefix/include/ostrelle/shared/marketplace_api/freelancer_client.hpp"
# The static libraries hold code compiled against this Boost and this fmt: the package
# asks for exactly those.
config="$work/prefix/lib/cmake/OstrelleShared/OstrelleSharedConfig.cmake"
if ! grep -Eq 'find_dependency\(Boost [0-9]+\.[0-9]+\.[0-9]+ EXACT' "$config" ||
   ! grep -Eq 'find_dependency\(fmt [0-9]+\.[0-9]+\.[0-9]+ EXACT' "$config"; then
  echo "the package does not pin the Boost and fmt versions:" >&2
  grep find_dependency "$config" >&2
  exit 1
fi

cmake -S "$source_dir/examples/marketplace_search" -B "$work/example" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/example" >/dev/null

cat >"$work/script.json" <<'JSON'
{"answers": [{"method": "GET", "path": "/api/projects/0.1/projects/active/",
              "body": {"status": "success", "result": {"projects": [{"id": 7, "title": "Data pipeline"}]}}}]}
JSON
mkfifo "$work/standin.out"
"$standin" --script "$work/script.json" >"$work/standin.out" &
standin_pid=$!
exec 3<"$work/standin.out"
read -r first_line <&3
origin=${first_line#listening on }

cd "$work"
output=$(env -i PATH="$PATH" HOME="$HOME" FREELANCER_BASE="$origin" FREELANCER_API_TOKEN=example-token \
  FREELANCER_USER_ID=42 "$work/example/marketplace_search" "data pipeline")
if [[ $output != "7 Data pipeline" ]]; then
  echo "unexpected output from the example: $output" >&2
  exit 1
fi

kill -TERM "$standin_pid"
recorded=$(cat <&3)
wait "$standin_pid"
standin_pid=
if [[ $recorded != *'"query":"query=data%20pipeline&limit=20'* || $recorded != *'"Freelancer-OAuth-V1":"example-token"'* ]]; then
  echo "the stand-in did not receive the expected search: $recorded" >&2
  exit 1
fi
cmake -S "$source_dir/tests/install/shared_object_consumer" -B "$work/plugin" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/plugin" >/dev/null
plugin_output=$("$work/plugin/plugin_host")
if [[ $plugin_output != "https://market.example/api $version" ]]; then
  echo "unexpected output from the shared-object consumer: $plugin_output" >&2
  exit 1
fi
echo "installed example ran: $output; shared-object consumer: $plugin_output"
