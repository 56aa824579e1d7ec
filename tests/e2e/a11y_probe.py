#!/usr/bin/python3
"""Reads what the running program shows, through the accessibility bus (AT-SPI), for the
end-to-end tests: the texts of labels, edits, buttons and message boxes, which widget has the
keyboard focus, whether the check box is checked, and where each widget is.

    a11y_probe.py tree        one line for every object of every application on the bus
    a11y_probe.py name PATH   the name of the object at PATH, found with as few calls as possible

A line of `tree` is

    PATH|ROLE|NAME|TEXT|,STATE,STATE,|X,Y,W,H

PATH is the chain of child indexes from the desktop ("0/0/1"); X,Y is the position relative to
the parent object (the window's client area for the window's own children), W,H the size. A '|'
or a line break inside a text is written as '\\p' or '\\n'.

Each call is a round trip to the program. While a capture runs, the program answers only between
two receives, up to 200 ms apart, so `name` is the only command meant for that time.

Exit status: 0 when the objects were read, 2 when there is no application on the bus yet or an
object went away while it was read (the caller polls again).
"""

import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402


def escape(text):
    return (text or '').replace('\\', '\\\\').replace('\n', '\\n').replace('|', '\\p')


def text_of(obj):
    if 'Text' not in obj.get_interfaces():
        return ''
    return Atspi.Text.get_text(obj, 0, -1)


def extents_of(obj):
    rect = obj.get_extents(Atspi.CoordType.SCREEN)
    return rect.x, rect.y, rect.width, rect.height


def walk(obj, path, parent_origin, lines):
    x, y, width, height = extents_of(obj)
    states = ','.join(state.value_nick for state in obj.get_state_set().get_states())
    relative = (x - parent_origin[0], y - parent_origin[1]) if parent_origin else (x, y)
    lines.append('|'.join([
        path,
        obj.get_role_name(),
        escape(obj.get_name()),
        escape(text_of(obj)),
        ',' + states + ',',
        '%d,%d,%d,%d' % (relative[0], relative[1], width, height),
    ]))
    # An application object has no place on the screen: its windows are placed on the screen.
    origin = (x, y) if obj.get_role() != Atspi.Role.APPLICATION else None
    for index in range(obj.get_child_count()):
        child = obj.get_child_at_index(index)
        if child is not None:
            walk(child, '%s/%d' % (path, index), origin, lines)


def tree():
    desktop = Atspi.get_desktop(0)
    lines = []
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        if application is not None:
            walk(application, str(index), None, lines)
    if not lines:
        return 2
    print('\n'.join(lines))
    return 0


def name(path):
    obj = Atspi.get_desktop(0)
    for index in path.split('/'):
        obj = obj.get_child_at_index(int(index))
        if obj is None:
            return 2
    print(escape(obj.get_name()))
    return 0


def main(argv):
    # A call the program does not answer in time fails rather than hanging the test.
    Atspi.set_timeout(5000, 10000)
    try:
        if argv[1:] == ['tree']:
            return tree()
        if len(argv) == 3 and argv[1] == 'name':
            return name(argv[2])
    except GLib.Error as error:
        print('a11y_probe: %s' % error.message, file=sys.stderr)
        return 2
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == '__main__':
    sys.exit(main(sys.argv))
