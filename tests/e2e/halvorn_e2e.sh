#!/bin/bash
# End-to-end tests of the real program in a real X server.
#
#   halvorn_e2e.sh CASE HALVORN_BINARY ARTEFACT_DIR
#
# CASE is one of: window_layout keyboard_focus shortcuts unicast_capture multicast_capture.
# Each run starts its own Xvfb, openbox, session and accessibility buses and a copy of the
# program, and ends all of them. Exit status 0 passed, 1 failed, 77 skipped (a tool is missing,
# or the multicast case cannot have a private network namespace).
#
# HALVORN_E2E_TRACE=1 in the environment traces every command with its time.
#
# The program is driven like a person would: keys and clicks through xdotool, closing through the
# window manager. What it shows is read back through the accessibility bus (a11y_probe.py), the
# window's geometry and hints through xwininfo and xprop.
#
# Network: unicast datagrams go to 127.0.0.1 only. Multicast runs only inside a network namespace
# of its own (root only), where the loopback interface is the only one.

set -u -o pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CASES=(window_layout keyboard_focus shortcuts unicast_capture multicast_capture)
SKIP=77
# Every case stays well under this; it only bounds a program or tool that stops answering.
CASE_TIME_LIMIT=50

skip()
{
    echo "SKIPPED: $*"
    exit "$SKIP"
}

missing_tools()
{
    local tool missing=()
    for tool in Xvfb openbox xdotool xwininfo xprop wmctrl socat dbus-run-session dbus-send \
        dbus-update-activation-environment import identify timeout; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    [[ -x /usr/bin/python3 ]] &&
        /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' \
            >/dev/null 2>&1 || missing+=("python3 with gi and Atspi 2.0")
    [[ -e /usr/share/dbus-1/services/org.a11y.Bus.service ]] || missing+=("at-spi2-core")
    echo "${missing[*]}"
}

outer()
{
    (($# == 3)) || { echo "usage: $0 CASE HALVORN_BINARY ARTEFACT_DIR" >&2; exit 2; }
    local case_name=$1 binary=$2 artefacts=$3
    [[ " ${CASES[*]} " == *" $case_name "* ]] || { echo "unknown case '$case_name'" >&2; exit 2; }
    [[ -x $binary ]] || { echo "no program at '$binary'" >&2; exit 2; }

    local missing
    missing=$(missing_tools)
    [[ -z $missing ]] || skip "missing: $missing (Debian packages: xvfb openbox xdotool x11-utils" \
        "wmctrl socat dbus dbus-bin imagemagick python3-gi gir1.2-atspi-2.0 at-spi2-core)"

    local inner=(dbus-run-session -- bash "$E2E_DIR/halvorn_e2e.sh" --inner "$case_name"
        "$(realpath "$binary")" "$(realpath -m "$artefacts")")
    if [[ $case_name == multicast_capture ]]; then
        # Multicast leaves the machine unless the test has a network of its own.
        [[ $(id -u) == 0 ]] || skip "multicast needs root for a private network namespace"
        command -v ip >/dev/null 2>&1 || skip "missing: ip (Debian package iproute2)"
        unshare --net true 2>/dev/null || skip "cannot create a network namespace here"
        inner=(unshare --net -- "${inner[@]}")
    fi
    # dbus-run-session passes the case's exit status on, and ends the buses after it.
    exec timeout -k 5 "$CASE_TIME_LIMIT" "${inner[@]}"
}

# ---- the cases ---------------------------------------------------------------------------------

# The controls of the window: ROLE|NAME|TEXT|X,Y[,W,H] relative to the parent, which is the
# window's client area ("window") or the group box ("group"). '*' stands for any name or text.
# Labels size themselves to their text, so only where they start is fixed.
WINDOW_CONTROLS=(
    'panel|Stream Information||8,8,421,89'
    'push button|Dump||354,103,75,25'
    'push button|Set Filename||273,103,75,25'
)
GROUP_CONTROLS=(
    'label|Save Filename:||12,19,'
    'label|Receive Bytes:||12,38,'
    'label|Elapsed Time:||12,57,'
    'label|default.dmp||104,19,'
    'label|not yet||104,38,'
    'label|not yet||104,57,'
    'label|UDP Port:||355,35,'
    'text|*|5000|355,54,54,21'
    'text|*|224.0.0.2|251,54,89,21'
    # A check box reports its clickable area (box and caption), which follows the font, so only
    # its place is checked here; its size is checked with the native windows below.
    'check box|Set multicast||251,34,'
)

# expect_control PARENT_PATH ROLE|NAME|TEXT|GEOMETRY: a direct child of PARENT_PATH matches.
expect_control()
{
    local parent=$1 role name text place
    IFS='|' read -r role name text place <<<"$2"
    [[ $place == *, ]] || place+=,
    awk -F'|' -v p="$parent" -v r="$role" -v n="$name" -v t="$text" -v g="$place" '
        substr($1, 1, length(p) + 1) == p "/" && index(substr($1, length(p) + 2), "/") == 0 &&
        $2 == r && (n == "*" || $3 == n) && (t == "*" || $4 == t) && index($6 ",", g) == 1 { found = 1 }
        END { exit !found }' <<<"$TREE" ||
        fail "no $role '$name' '$text' at ${place%,} (left,top,width,height) in its parent; seen:
$(awk -F'|' -v p="$parent/" 'index($1, p) == 1 { print "    " $2 " | " $3 " | " $4 " | " $6 }' <<<"$TREE")"
}

# The native child windows of an X window as WxH+X+Y, one a line, sorted.
native_children()
{
    xwininfo -children -id "$1" | awk '$1 ~ /^0x/ { for (i = 2; i <= NF; i++)
        if ($i ~ /^[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+$/) { print $1, $i; break } }'
}

case_window_layout()
{
    # Every widget a native X window, so the X server itself reports where each one is.
    start_app "$BINARY" QT_USE_NATIVE_WINDOWS=1

    local title
    title=$(xprop -id "$WIN" _NET_WM_NAME | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p')
    [[ $title == "$TITLE" ]] || fail "window title is '$title', expected '$TITLE'"
    title=$(xprop -id "$WIN" WM_NAME | sed -n 's/^WM_NAME([A-Z_]*) = "\(.*\)"$/\1/p')
    [[ $title == "$TITLE" ]] || fail "WM_NAME is '$title', expected '$TITLE'"

    local size
    size=$(xwininfo -id "$WIN" | awk '/^  Width:/ { w = $2 } /^  Height:/ { h = $2 } END { print w "x" h }')
    [[ $size == 437x136 ]] || fail "client area is $size, expected 437x136"

    # The window manager is told the size cannot change, and offers no resizing.
    local hints
    hints=$(xprop -id "$WIN" WM_NORMAL_HINTS)
    if ! grep -q 'program specified minimum size: 437 by 136' <<<"$hints" ||
        ! grep -q 'program specified maximum size: 437 by 136' <<<"$hints"; then
        fail "size hints do not fix the size at 437x136:
$hints"
    fi
    xprop -id "$WIN" _NET_WM_ALLOWED_ACTIONS | grep -q '_NET_WM_ACTION_MOVE' ||
        fail "openbox lists no allowed actions for the window"
    ! xprop -id "$WIN" _NET_WM_ALLOWED_ACTIONS | grep -q '_NET_WM_ACTION_RESIZE' ||
        fail "the window manager lets the window be resized"
    # Asked for another size, it keeps its own. Nothing reports a refused resize, so this
    # waits a moment for one that would have happened.
    xdotool windowsize "$WIN" 600 300
    wmctrl -i -r "$WIN" -e 0,-1,-1,600,300
    sleep 0.5
    size=$(xwininfo -id "$WIN" | awk '/^  Width:/ { w = $2 } /^  Height:/ { h = $2 } END { print w "x" h }')
    [[ $size == 437x136 ]] || fail "after a resize request the client area is $size"

    # Centred on the 1280x1024 screen: the window with its frame, within a title bar's height.
    local left top frame fl fr ft fb
    read -r left top < <(xwininfo -id "$WIN" |
        awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF } END { print x, y }')
    frame=$(xprop -id "$WIN" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ' ')
    IFS=, read -r fl fr ft fb <<<"${frame:-0,0,0,0}"
    local cx=$(((left - fl) * 2 + fl + 437 + fr)) cy=$(((top - ft) * 2 + ft + 136 + fb))
    # cx and cy are twice the frame's centre, compared with twice the screen's.
    ((cx >= 2 * 640 - 32 && cx <= 2 * 640 + 32 && cy >= 2 * 512 - 32 && cy <= 2 * 512 + 32)) ||
        fail "window not centred: client area at $left,$top, frame $frame"
    log "client area at $left,$top; frame extents $frame"

    # The controls, found by what they are and show, at their places.
    a11y_tree || fail "cannot read the accessibility tree"
    local window_path group_path control
    window_path=$(a11y_lines filler "$TITLE" | field 1)
    [[ -n $window_path ]] || fail "the window is not on the accessibility bus"
    for control in "${WINDOW_CONTROLS[@]}"; do
        expect_control "$window_path" "$control"
    done
    group_path=$(awk -F'|' -v p="$window_path/" 'index($1, p) == 1 && $2 == "panel" { print $1 }' <<<"$TREE")
    for control in "${GROUP_CONTROLS[@]}"; do
        expect_control "$group_path" "$control"
    done
    grep -q "^$group_path/[0-9]*|check box|Set multicast|.*,checked," <<<"$TREE" ||
        fail "'Set multicast' is not checked at the start"
    [[ $(awk -F'|' -v p="$window_path/" 'index($1, p) == 1' <<<"$TREE" | wc -l) == 13 ]] ||
        fail "the window holds other controls than the 13 expected:
$(awk -F'|' -v p="$window_path/" 'index($1, p) == 1 { print "    " $2 " | " $3 " | " $6 }' <<<"$TREE")"

    # The same places as the X server has them: the native windows of the controls.
    local top_children group_win group_children
    top_children=$(native_children "$WIN")
    [[ $(awk '{ print $2 }' <<<"$top_children" | sort | tr '\n' ' ') == \
        '421x89+8+8 75x25+273+103 75x25+354+103 ' ]] ||
        fail "native windows of the window's children:
$top_children"
    group_win=$(awk '$2 == "421x89+8+8" { print $1 }' <<<"$top_children")
    group_children=$(native_children "$group_win" | awk '{ print $2 }')
    local geometry
    for geometry in 89x17+251+34 89x21+251+54 54x21+355+54; do
        grep -qx "$geometry" <<<"$group_children" ||
            fail "no native window $geometry in the group box:
$group_children"
    done
    for geometry in +12+19 +12+38 +12+57 +104+19 +104+38 +104+57 +355+35; do
        grep -q "x[0-9]*$geometry\$" <<<"$group_children" ||
            fail "no label window at ${geometry#+} in the group box:
$group_children"
    done

    # A picture of the window, kept for people to look at.
    mkdir -p "$ARTEFACTS"
    local shot=$ARTEFACTS/halvorn-window.png
    import -window "$WIN" "$shot" || fail "cannot take a screenshot"
    [[ $(identify -format '%wx%h' "$shot") == 437x136 ]] || fail "the screenshot is not 437x136"
    (($(identify -format '%k' "$shot") > 8)) || fail "the screenshot is nearly blank"
    log "screenshot: $shot"
}

case_keyboard_focus()
{
    start_app "$BINARY"

    # Keys typed at once land in the port edit.
    expect_focus "the port edit at the start" 'text|*|5000'
    type_into_focused 4321
    expect_focus "the port edit after typing" 'text|*|4321'

    keys Tab
    expect_focus "the address edit" 'text|*|224.0.0.2'
    keys Tab
    expect_focus "the check box" 'check box|Set multicast|'
    keys Tab
    expect_focus "the Dump button" 'push button|Dump|'
    keys Tab
    expect_focus "the Set Filename button" 'push button|Set Filename|'
    keys Tab
    expect_focus "the port edit again" 'text|*|4321'
    keys shift+Tab
    expect_focus "the Set Filename button, backwards" 'push button|Set Filename|'

    # Closed while no capture runs, the window closes and the program ends.
    wmctrl -i -c "$WIN"
    app_exited 10
    ((APP_STATUS == 0)) || fail "the program exited with status $APP_STATUS"
}

# Before a capture: the port typed into the port edit, multicast cleared by the keyboard.
# Sets PORT, BYTES_PATH (the byte count label) and DUMP_PATH (the Dump button).
prepare_unicast()
{
    PORT=$(free_udp_port)
    expect_focus "the port edit at the start" 'text|*|5000'
    type_into_focused "$PORT"
    expect_focus "the port edit after typing" "text|*|$PORT"
    keys Tab Tab
    expect_focus "the check box" 'check box|Set multicast|'
    keys space
    poll 5 "'Set multicast' to be cleared" multicast_cleared
    locate_status_widgets
}

multicast_cleared()
{
    a11y_tree && a11y_lines 'check box' 'Set multicast' | grep -q . &&
        ! a11y_lines 'check box' 'Set multicast' | grep -q ',checked,'
}

locate_status_widgets()
{
    a11y_tree || fail "cannot read the accessibility tree"
    BYTES_PATH=$(path_at label 104,38,)
    ELAPSED_PATH=$(path_at label 104,57,)
    DUMP_PATH=$(a11y_lines 'push button' Dump | field 1)
    [[ -n $BYTES_PATH && -n $ELAPSED_PATH && -n $DUMP_PATH ]] ||
        fail "cannot find the status labels and the Dump button"
}

dump_caption_is() { name_is "$DUMP_PATH" "$1"; }

name_is() { [[ $(name_at "$1") == "$2" ]]; }

# A capture has started once its socket is bound to the port and its file exists.
expect_capture_started()
{
    poll 10 "the capture to bind port $PORT" port_bound "$PORT"
    poll 10 "the capture to open $DUMP" test -e "$DUMP"
    poll 10 "the Dump button to read Stop" dump_caption_is Stop
}

# send_and_wait DIR ADDRESS PORT: sends the datagrams and waits until the window counts them all.
send_and_wait()
{
    local dir=$1 total
    send_datagrams "$@"
    total=$(stat -c %s "$dir/expected")
    poll 20 "the window to show $total bytes received (it shows '$(name_at "$BYTES_PATH")')" \
        bytes_shown_are "$total"
}

expect_dump_equals()
{
    cmp "$1" "$DUMP" || fail "the dump file differs from the bytes sent"
    log "dump file matches the $(stat -c %s "$1") bytes sent"
}

case_shortcuts()
{
    start_app "$BINARY"
    prepare_unicast

    # Alt+F before any capture opens the file dialog.
    keys alt+f
    poll 10 "Alt+F to open the 'Set dump filename' dialog" dialog_shown
    close_dialog

    # Alt+D starts the first capture.
    make_datagrams "$WORK/stream" 3
    a11y_tree
    locate_widget 'push button' Dump
    keys alt+d
    expect_capture_started

    # Alt+F during a capture opens the dialog too; the capture goes on after it.
    keys alt+f
    poll 10 "Alt+F during a capture to open the dialog" dialog_shown
    close_dialog
    send_and_wait "$WORK/stream" 127.0.0.1 "$PORT"

    click_again
    expect_message_box Halvorn 'Dump is finished'
    answer_message_box Return
    expect_dump_equals "$WORK/stream/expected"
    poll 5 "the Dump button to read Dump" dump_caption_is Dump

    # After the first capture Alt+D starts nothing. Alt+F after it shows that the key was
    # handled: a capture started by Alt+D would have opened its file before the dialog.
    rm -f "$DUMP"
    focus_window "$WIN" "the main window"
    keys alt+d alt+f
    poll 10 "Alt+F after the first capture to open the dialog" dialog_shown
    [[ ! -e $DUMP ]] || fail "Alt+D started a capture after the first one"
    a11y_tree
    ! a11y_lines alert | grep -q . || fail "a message box appeared after Alt+D"
    [[ $(a11y_lines 'push button' Stop) == '' ]] || fail "the Dump button reads Stop after Alt+D"
    close_dialog

    # The button itself still starts a capture. Stopped without data, it removes its file.
    click_again
    expect_capture_started
    click_again
    expect_message_box Halvorn 'No data is received'
    answer_message_box Return
    poll 5 "the empty dump file to be removed" test ! -e "$DUMP"

    wmctrl -i -c "$WIN"
    app_exited 10
}

close_dialog()
{
    focus_window "$DIALOG_WIN" "the file dialog"
    keys Escape
    poll 10 "the file dialog to close" dialog_gone
    focus_window "$WIN" "the main window"
}

case_unicast_capture()
{
    start_app "$BINARY"
    prepare_unicast

    # The dump file is chosen in the file dialog, without its suffix, and exists already.
    local chosen=$WORK/chosen/stream
    mkdir -p "$WORK/chosen"
    head -c 5000 /dev/urandom >"$chosen.dmp"
    keys alt+f
    poll 10 "the 'Set dump filename' dialog" dialog_shown
    focus_window "$DIALOG_WIN" "the file dialog"
    type_into_focused "$chosen"
    keys Return
    poll 10 "the file dialog to close" dialog_gone
    focus_window "$WIN" "the main window"
    DUMP=$chosen.dmp
    FILE_LABEL_PATH=$(path_at label 104,19,)
    poll 5 "the window to show the chosen file name" name_is "$FILE_LABEL_PATH" stream.dmp

    make_datagrams "$WORK/stream" 40
    a11y_tree
    click_widget 'push button' Dump
    expect_message_box Confirm 'Dump file is exists\n\nOverwrite It?'
    answer_message_box Return
    expect_capture_started

    send_and_wait "$WORK/stream" 127.0.0.1 "$PORT"

    # A close request through the window manager during the capture only stops the capture.
    wmctrl -i -c "$WIN"
    expect_message_box Halvorn 'Dump is finished'
    app_running || fail "the program ended on a close request during a capture"
    find_window || fail "the window went away on a close request during a capture"
    answer_message_box Return
    expect_dump_equals "$WORK/stream/expected"
    [[ ! -e $APP_DIR/default.dmp ]] || fail "the capture wrote the default file, not the chosen one"

    a11y_tree
    [[ $(a11y_lines 'push button' Dump | wc -l) == 1 ]] || fail "the Dump button does not read Dump"
    local elapsed
    elapsed=$(awk -F'|' -v p="$ELAPSED_PATH" '$1 == p { print $3 }' <<<"$TREE")
    [[ $elapsed =~ ^[0-9][0-9].[0-9][0-9].[0-9][0-9]$ ]] ||
        fail "the elapsed time reads '$elapsed', not hours, minutes and seconds"

    # The second close ends the program.
    wmctrl -i -c "$WIN"
    app_exited 10
    ((APP_STATUS == 0)) || fail "the program exited with status $APP_STATUS"
}

case_multicast_capture()
{
    # Only ever inside the private network namespace the outer part made.
    [[ $(ip -o link show | awk -F': ' '{ print $2 }' | tr '\n' ' ') == 'lo ' ]] ||
        fail "not in a private network namespace: $(ip -o link show | awk -F': ' '{ print $2 }')"
    ip link set lo up
    ip route add 224.0.0.0/4 dev lo

    start_app "$BINARY"
    PORT=$(free_udp_port)
    local group=239.255.42.$((1 + RANDOM % 250))
    expect_focus "the port edit at the start" 'text|*|5000'
    type_into_focused "$PORT"
    keys Tab
    type_into_focused "$group"
    expect_focus "the address edit after typing" "text|*|$group"
    locate_status_widgets
    grep -q '|check box|Set multicast|.*,checked,' <<<"$TREE" || fail "'Set multicast' is not checked"

    make_datagrams "$WORK/stream" 20
    click_widget 'push button' Dump
    expect_capture_started
    # Joined on the interface the route for the group goes through.
    poll 10 "membership of $group on lo" group_joined "$group"

    send_and_wait "$WORK/stream" "$group" "$PORT"

    click_again
    expect_message_box Halvorn 'Dump is finished'
    answer_message_box Return
    expect_dump_equals "$WORK/stream/expected"
    poll 10 "the group to be left after the capture" group_left "$group"

    wmctrl -i -c "$WIN"
    app_exited 10
}

group_joined() { ip maddr show dev lo | awk '$1 == "inet" { print $2 }' | grep -qxF "$1"; }
group_left() { ! group_joined "$1"; }

inner()
{
    local case_name=$1
    BINARY=$2
    # shellcheck source=e2e_lib.sh
    source "$E2E_DIR/e2e_lib.sh"
    if [[ -n ${HALVORN_E2E_TRACE-} ]]; then
        # Every command with the time it started, to see where a slow or failing case spends it.
        PS4='+ ${EPOCHREALTIME} '
        set -x
    fi
    start_session "$case_name" "$3"
    log "display $DISPLAY, work directory $WORK"
    "case_$case_name"
    FAILED=0
    log "passed"
}

if [[ ${1-} == --inner ]]; then
    shift
    inner "$@"
else
    outer "$@"
fi
