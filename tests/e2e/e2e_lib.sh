# shellcheck shell=bash disable=SC2034
# Shared parts of the end-to-end tests: a private X server with a window manager and an
# accessibility bus, the program started from a copy in a temporary directory, and polling
# helpers. Sourced by halvorn_e2e.sh.

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PROBE=(/usr/bin/python3 "$E2E_DIR/a11y_probe.py")

TITLE='Halvorn - https://halvorn.example.org'
TITLE_RE='^Halvorn - https://halvorn\.example\.org$'
DIALOG_RE='^Set dump filename$'

# Everything this test started, so that the exit trap ends exactly these processes.
APP_PID=
WM_PID=
XVFB_PID=
WORK=
CASE_NAME=
ARTEFACTS=
FAILED=1

log() { printf '[%s] %s\n' "$CASE_NAME" "$*"; }

fail()
{
    printf '[%s] FAIL: %s\n' "$CASE_NAME" "$*" >&2
    exit 1
}

# poll SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails the test with
# WHAT when it has not succeeded within SECONDS.
poll()
{
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || fail "timed out after ${seconds}s waiting for: $what"
        sleep 0.1
    done
}

stop_pid()
{
    local pid=$1
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
    kill "$pid" 2>/dev/null
    for _ in $(seq 30); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

cleanup()
{
    local status=$?
    trap - EXIT
    if ((FAILED)) && [[ -n ${DISPLAY:-} && -n $XVFB_PID ]] && kill -0 "$XVFB_PID" 2>/dev/null; then
        mkdir -p "$ARTEFACTS"
        import -window root "$ARTEFACTS/$CASE_NAME-failure.png" 2>/dev/null &&
            log "screen at the failure: $ARTEFACTS/$CASE_NAME-failure.png"
        [[ -s $WORK/app.log ]] && { log "program output:"; sed 's/^/    /' "$WORK/app.log"; }
    fi
    stop_pid "$APP_PID"
    stop_pid "$WM_PID"
    stop_pid "$XVFB_PID"
    [[ -n $WORK && -d $WORK ]] && rm -rf "$WORK"
    exit "$status"
}

# start_session CASE ARTEFACTS: a temporary home, Xvfb on a display it picks itself, openbox.
start_session()
{
    CASE_NAME=$1
    ARTEFACTS=$2
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-e2e.XXXXXX")
    trap cleanup EXIT
    # A picture of an earlier failure would be taken for one of this run.
    rm -f "$ARTEFACTS/$CASE_NAME-failure.png"
    trap 'exit 143' TERM INT HUP

    # Nothing from the caller's desktop or settings reaches the program or the window manager.
    export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_CACHE_HOME=$WORK/home/.cache
    export XDG_DATA_HOME=$WORK/home/.local/share XDG_RUNTIME_DIR=$WORK/runtime
    mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
    unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_ENABLE_HIGHDPI_SCALING QT_FONT_DPI
    unset QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE QT_USE_NATIVE_WINDOWS XAUTHORITY

    # Xvfb picks a free display number and writes it once it accepts clients.
    Xvfb -displayfd 9 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset \
        9>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    poll 15 "Xvfb to start" grep -q '^[0-9]' "$WORK/display"
    DISPLAY=":$(head -n1 "$WORK/display")"
    export DISPLAY

    openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
    WM_PID=$!
    poll 15 "openbox to manage the screen" wmctrl -m >/dev/null 2>&1

    # The session bus starts the accessibility bus on demand, with the bus's own environment.
    # Given this test's display and directories, it puts its socket in this test's runtime
    # directory: tests running side by side each get their own.
    dbus-update-activation-environment DISPLAY HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME \
        XDG_CACHE_HOME XDG_DATA_HOME LANG LC_ALL || fail "cannot set up the session bus"
    # The program finds the accessibility bus through the session bus; started here, it is
    # there before the program looks for it.
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.a11y.Bus.GetAddress >/dev/null || fail "no accessibility bus (at-spi2-core)"
}

# start_app BINARY [VAR=VALUE...]: runs a copy of the program from $WORK/app, so that its
# default dump file is $WORK/app/default.dmp. Sets APP_DIR, DUMP and WIN (the window's X id).
start_app()
{
    local binary=$1
    shift
    APP_DIR=$WORK/app
    DUMP=$APP_DIR/default.dmp
    mkdir -p "$APP_DIR"
    cp "$binary" "$APP_DIR/halvorn"
    (cd "$APP_DIR" && exec env QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$@" \
        ./halvorn >"$WORK/app.log" 2>&1) &
    APP_PID=$!
    poll 20 "the main window" find_window
    poll 20 "the window on the accessibility bus" a11y_has_window
    focus_window "$WIN" "the main window"
}

find_window()
{
    WIN=$(xdotool search --onlyvisible --name "$TITLE_RE" 2>/dev/null | head -n1)
    [[ -n $WIN ]]
}

window_has_focus() { [[ $(xdotool getwindowfocus 2>/dev/null) == "${1:-$WIN}" ]]; }

# focus_window X_ID WHAT: activates the window and waits until keys go to it. Keys are then sent
# as real key presses (XTEST), not as events addressed to one window: a window that closes on the
# press would be gone before its release arrived.
focus_window()
{
    xdotool windowactivate --sync "$1" >/dev/null 2>&1
    poll 10 "$2 to get the input focus" window_has_focus "$1"
}

app_running() { kill -0 "$APP_PID" 2>/dev/null; }

# app_exited SECONDS: the program ends within SECONDS; sets APP_STATUS to its exit status.
app_exited()
{
    poll "$1" "the program to exit" not_running
    wait "$APP_PID"
    APP_STATUS=$?
    APP_PID=
}

not_running() { ! kill -0 "$APP_PID" 2>/dev/null; }

# ---- the accessibility tree ----------------------------------------------------------------

# a11y_tree: reads the whole tree into TREE (lines as a11y_probe.py prints them).
a11y_tree()
{
    TREE=$("${PROBE[@]}" tree 2>>"$WORK/probe.log")
}

a11y_has_window() { a11y_tree && grep -q "^[0-9/]*|filler|$TITLE|" <<<"$TREE"; }

# a11y_lines ROLE [NAME]: the lines of TREE with that role (and name).
a11y_lines()
{
    local role=$1 name=${2-}
    if (($# > 1)); then
        awk -F'|' -v r="$role" -v n="$name" '$2 == r && $3 == n' <<<"$TREE"
    else
        awk -F'|' -v r="$role" '$2 == r' <<<"$TREE"
    fi
}

field() { cut -d'|' -f"$1"; }

# The focused widget of the main window as "ROLE|NAME|TEXT".
focused_widget()
{
    a11y_tree || return 1
    grep -F ',focused,' <<<"$TREE" | grep -v '^[^|]*|\(filler\|panel\|application\)|' |
        cut -d'|' -f2-4 | head -n1
}

# expect_focus WHAT ROLE|NAME|TEXT: the focus moves to that widget within a few seconds.
expect_focus()
{
    local what=$1 expected=$2
    FOCUS_EXPECTED=$expected
    poll 5 "the keyboard focus on $what (expected '$expected', last seen '$(focused_widget)')" \
        focus_is_expected
}

# The expected value is a pattern: '*' stands for any name or text.
# shellcheck disable=SC2053
focus_is_expected() { [[ $(focused_widget) == $FOCUS_EXPECTED ]]; }

# The path of the one object with that role and relative geometry prefix (X,Y or X,Y,W,H).
path_at()
{
    local role=$1 place=$2
    awk -F'|' -v r="$role" -v p="$place" '$2 == r && index($6 ",", p) == 1 { print $1 }' <<<"$TREE"
}

# name_at PATH: the name of one object, with few calls (usable while a capture runs).
name_at() { "${PROBE[@]}" name "$1" 2>>"$WORK/probe.log"; }

# Where a message box stands: its text as the box's label and its X window.
message_box_text()
{
    a11y_tree || return 1
    local box
    box=$(awk -F'|' -v t="$1" '$2 == "alert" && $3 == t { print $1 }' <<<"$TREE" | head -n1)
    [[ -n $box ]] || return 1
    awk -F'|' -v b="$box/" '$2 == "label" && index($1, b) == 1 && $3 != "" { print $3 }' <<<"$TREE"
}

# expect_message_box TITLE TEXT: a message box with that title and text appears; sets BOX_WIN.
expect_message_box()
{
    BOX_TITLE=$1
    BOX_TEXT=$2
    poll 10 "a message box '$BOX_TITLE' saying '$BOX_TEXT'" message_box_shown
}

message_box_shown()
{
    [[ $(message_box_text "$BOX_TITLE") == "$BOX_TEXT" ]] || return 1
    BOX_WIN=$(xdotool search --onlyvisible --name "^$BOX_TITLE\$" 2>/dev/null | head -n1)
    [[ -n $BOX_WIN ]]
}

# answer_message_box KEY: presses KEY in the box and waits until it has gone.
answer_message_box()
{
    focus_window "$BOX_WIN" "the message box"
    keys "$1"
    poll 10 "the message box to close" box_gone
}

box_gone() { ! xdotool search --onlyvisible --name "^$BOX_TITLE\$" >/dev/null 2>&1; }

dialog_shown()
{
    DIALOG_WIN=$(xdotool search --onlyvisible --name "$DIALOG_RE" 2>/dev/null | head -n1)
    [[ -n $DIALOG_WIN ]]
}

dialog_gone() { ! xdotool search --onlyvisible --name "$DIALOG_RE" >/dev/null 2>&1; }

# ---- keyboard and mouse ------------------------------------------------------------------

keys() { xdotool key --delay 30 "$@"; }

# type_into_focused TEXT: replaces the text of the focused edit.
type_into_focused()
{
    keys ctrl+a
    xdotool type --delay 30 "$1"
}

# locate_widget ROLE NAME: CLICK_X, CLICK_Y become the middle of the widget, found in TREE.
locate_widget()
{
    local line x y w h ox oy
    line=$(a11y_lines "$1" "$2" | head -n1)
    [[ -n $line ]] || fail "no $1 '$2' on the screen"
    IFS=, read -r x y w h <<<"$(field 6 <<<"$line")"
    # Window children are placed relative to the client area, which is placed on the screen.
    read -r ox oy < <(xwininfo -id "$WIN" |
        awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF } END { print x, y }')
    CLICK_X=$((ox + x + w / 2))
    CLICK_Y=$((oy + y + h / 2))
}

# click_widget ROLE NAME: a left click in the middle of the widget. The place is kept for
# click_again, which needs no reading of the tree (slow while a capture runs).
click_widget()
{
    locate_widget "$@"
    click_again
}

# Events through XTEST reach the server in order, so the click lands where the pointer moved.
click_again() { xdotool mousemove "$CLICK_X" "$CLICK_Y" click 1; }

# ---- UDP -------------------------------------------------------------------------------------

# port_bound PORT: a UDP socket of this network namespace is bound to PORT.
port_bound()
{
    local hex
    printf -v hex ':%04X' "$1"
    awk -v h="$hex" 'FNR > 1 && substr($2, length($2) - 4) == h { found = 1 } END { exit !found }' \
        /proc/net/udp /proc/net/udp6 2>/dev/null
}

# A UDP port nobody on this machine has bound.
free_udp_port()
{
    local port
    for _ in $(seq 100); do
        port=$((20000 + RANDOM % 40000))
        port_bound "$port" || { echo "$port"; return 0; }
    done
    fail "no free UDP port found"
}

# make_datagrams DIR COUNT: COUNT files of random bytes, one datagram each, the first of one
# byte and the second of the largest size recorded, the others of random sizes up to it; their
# concatenation, in order, is DIR/expected.
make_datagrams()
{
    local dir=$1 count=$2 size i
    mkdir -p "$dir"
    : >"$dir/expected"
    for ((i = 0; i < count; i++)); do
        case $i in
            0) size=1 ;;
            1) size=1880 ;;
            *) size=$((1 + RANDOM % 1880)) ;;
        esac
        head -c "$size" /dev/urandom >"$dir/$(printf 'd%03d' "$i")"
        cat "$dir/$(printf 'd%03d' "$i")" >>"$dir/expected"
    done
}

# send_datagrams DIR ADDRESS PORT: each file of DIR (but 'expected') as one datagram, in order.
# Bounded by the number of files and by a time limit on each send.
send_datagrams()
{
    local dir=$1 address=$2 port=$3 file
    for file in "$dir"/d*; do
        timeout 5 socat -u "OPEN:$file" "UDP-SENDTO:$address:$port" ||
            fail "sending $file to $address:$port failed"
    done
}

# The byte count the window shows, digits only (the group separator follows the locale).
shown_bytes() { name_at "$BYTES_PATH" | tr -cd '0-9'; }

bytes_shown_are() { [[ $(shown_bytes) == "$1" ]]; }
