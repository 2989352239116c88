# Sourced by the build, test and bench scripts: the configured build tree, a Wine prefix inside
# it, a private Xvfb display, and a warm wineserver, so that every Windows program runs quickly.

# Sets KELVORA_BUILD_DIR (CI's preset warns as errors) and builds the given targets, or all.
kelvora_build() {
  local preset=release
  [ "${CI:-}" = true ] && preset=ci
  KELVORA_BUILD_DIR="${KELVORA_BUILD_DIR:-$PWD/build/$preset}"
  cmake --preset "$preset" -B "$KELVORA_BUILD_DIR" >/dev/null
  local targets=()
  [ "$#" -gt 0 ] && targets=(--target "$@")
  cmake --build "$KELVORA_BUILD_DIR" -j"$(nproc)" "${targets[@]}"
}

kelvora_wine_start() {
  local build_dir=$1
  export WINEPREFIX="$build_dir/wineprefix"
  export WINEDEBUG=-all
  export WINEARCH=win64
  # No Mono or Gecko: nothing here needs them, and their installers would ask.
  export WINEDLLOVERRIDES="mscoree=;mshtml="

  local display
  for display in $(seq 77 160); do
    [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ] || break
  done
  Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  KELVORA_XVFB_PID=$!
  export DISPLAY=":$display"
  local i
  for i in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.05
  done

  if [ ! -f "$WINEPREFIX/.kelvora-ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wine wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.kelvora-ready"
  fi

  # Started here, not from inside ctest, and holding none of its pipes.
  wineserver -p >/dev/null 2>&1 </dev/null
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
}

kelvora_wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if [ -n "${KELVORA_XVFB_PID:-}" ]; then
    kill "$KELVORA_XVFB_PID" >/dev/null 2>&1 || true
    wait "$KELVORA_XVFB_PID" 2>/dev/null || true
    KELVORA_XVFB_PID=
  fi
}
