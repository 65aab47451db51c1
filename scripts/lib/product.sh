# shellcheck shell=bash
# The variables it reads and sets are the sourcing script's.
# shellcheck disable=SC2034,SC2154
# What scripts/run and scripts/soak share: the build's set-up, starting the simulated machine, the
# fan-control helper, a virtual display and a private session bus, and stopping them again. The
# script that sources this sets `script` (its name in messages), `root`, `build` and `run_dir`,
# and exports ORDAX_HWSIM_SOCKET and ORDAX_XPC_DIR before it starts anything. Every program
# started here is added to `pids`, in order.

pids=()

# Installs the missing Debian packages and sets `launcher` to the compiler launcher options
# (ccache, where it is installed).
prepare_build() {
    bash "$root/scripts/deps"
    launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
}

# Stops every program started, the last one first: each hands back what the one before it still
# serves. The sourcing script may define `before_machine_stops`, which runs just before the
# machine, the first program, is stopped.
stop_programs() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        if ((i == 0)) && declare -F before_machine_stops >/dev/null; then
            before_machine_stops
        fi
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
}

# Waits until a file the named program writes its address into holds a line; prints the line.
first_line_of() {
    local file=$1 what=$2
    for _ in $(seq 200); do
        if [[ -s $file ]]; then
            head -n 1 "$file"
            return
        fi
        sleep 0.05
    done
    echo "$script: $what did not start" >&2
    exit 1
}

# The simulated machine, then, once the machine listens, the helper; their ids in `machine` and
# `helper`.
start_machine_and_helper() {
    "$build/tools/ordax-hwsim/ordax-hwsim" --socket "$ORDAX_HWSIM_SOCKET" &
    pids+=($!)
    machine=$!
    for _ in $(seq 100); do
        [[ -S $ORDAX_HWSIM_SOCKET ]] && break
        sleep 0.05
    done
    "$build/src/fan_control_helper/OrdaxFanControlHelper" &
    pids+=($!)
    helper=$!
}

# A virtual display with Mesa's software OpenGL; exports DISPLAY, the server's id in `xserver`.
start_virtual_display() {
    # Emptied first: the server writes its display number there only once it runs, and a number
    # left from an earlier run must not be read before that.
    : >"$run_dir/display"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$run_dir/display" 2>/dev/null &
    pids+=($!)
    xserver=$!
    export DISPLAY=":$(first_line_of "$run_dir/display" Xvfb)"
}

# A session bus of its own; exports DBUS_SESSION_BUS_ADDRESS.
start_session_bus() {
    : >"$run_dir/bus"
    dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$run_dir/bus" &
    pids+=($!)
    export DBUS_SESSION_BUS_ADDRESS=$(first_line_of "$run_dir/bus" "the session bus")
}
