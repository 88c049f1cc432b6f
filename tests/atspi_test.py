"""What a screen reader hears of the real window, read through AT-SPI as Orca reads it.

Run inside a session bus and an X server of its own (atspi-test.sh): starts the program with a
screen reader announced on the accessibility bus, as Orca does, and checks the names, labels
and descriptions it gets, and that a new status is announced.
"""

import os
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

WAIT_S = 60  # generous: a sanitizer build on a busy machine starts slowly
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def pump():
    ctx = GLib.MainContext.default()
    while ctx.pending():
        ctx.iteration(False)


def wait_for(what, predicate, limit_s=WAIT_S):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        pump()
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return None


def announce_screen_reader():
    """Orca's switch: the toolkits' bridges come up when the bus says a screen reader runs."""
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    session.call_sync(
        "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        GLib.Variant("(ssv)", ("org.a11y.Status", "ScreenReaderEnabled", GLib.Variant("b", True))),
        None, Gio.DBusCallFlags.NONE, 10000, None)


def children(obj):
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        if child is not None:
            yield child


def find_all(obj, role, found=None):
    found = [] if found is None else found
    try:
        if obj.get_role() == role:
            found.append(obj)
        for child in children(obj):
            find_all(child, role, found)
    except GLib.Error:
        pass  # an object that went away meanwhile
    return found


def named(objs, name):
    return next((o for o in objs if o.get_name() == name), None)


def labels_of(obj):
    """The names of what the object is labelled by, in order: what a screen reader says."""
    out = []
    for relation in obj.get_relation_set() or []:
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            out += [relation.get_target(i).get_name() for i in range(relation.get_n_targets())]
    return out


def showing(obj):
    return obj.get_state_set().contains(Atspi.StateType.SHOWING)


def main():
    program, work = sys.argv[1], sys.argv[2]
    announce_screen_reader()
    env = {k: os.environ[k] for k in ("PATH", "HOME", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                       "XDG_RUNTIME_DIR", "LSAN_OPTIONS") if k in os.environ}
    env["QT_QPA_PLATFORM"] = "xcb"
    app_log = open(os.path.join(work, "program.log"), "w")
    proc = subprocess.Popen([program], env=env, stdout=app_log, stderr=subprocess.STDOUT)
    try:
        run(work)
    finally:
        proc.terminate()
        try:
            proc.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if failures:
        print(open(os.path.join(work, "program.log")).read(), file=sys.stderr)
        sys.exit(1)
    print("PASS")


def run(work):
    desktop = Atspi.get_desktop(0)

    def the_app():
        for app in children(desktop):
            if app.get_name() == "vantrel-print-demo":
                return app
        return None

    app = wait_for("the program on the bus", the_app)
    check(app is not None, "the program appears on the accessibility bus")
    if app is None:
        return
    # The first status comes with the window.
    status_text = "COM1 9600,n,8,1 "

    def status_label():
        labels = find_all(app, Atspi.Role.LABEL)
        return next((l for l in labels if (l.get_name() or "").startswith(status_text)), None)

    status = wait_for("the first status", status_label)
    check(status is not None, "the status line is a label named by its text")
    if status is None:
        return
    check(status.get_name() != "Status", "the status line's name is its text")
    if status.get_name().endswith("open error"):
        check(status.get_description() != "", "an open error's reason is the description")

    # The choosers: named by their current text, labelled by the label beside them first.
    boxes = find_all(app, Atspi.Role.COMBO_BOX)
    for text, label in (("COM1", "Serial"), ("9600", "Baud rate"), ("LPT1", "Parallel Port")):
        box = named(boxes, text)
        check(box is not None, "a chooser named " + text)
        if box is None:
            continue
        got = labels_of(box)
        check(got[:1] == [label], "%s is labelled by %r first, got %r" % (text, label, got))
        target = named(find_all(app, Atspi.Role.LABEL), label)
        check(target is not None and showing(target), "the label %r is showing" % label)

    # The job buttons say what they send and where.
    buttons = find_all(app, Atspi.Role.PUSH_BUTTON)
    for name, says in (("LPT Open Box", "Opens the cash drawer through the parallel device"),
                       ("S COM Print", "Sends the text once to the serial port")):
        button = named(buttons, name)
        check(button is not None and button.get_description() == says,
              "%r is described as %r" % (name, says))

    # A new status is announced: a name change of the label, with the reason as description.
    heard = []

    def on_name(event):
        if event.source.get_role() == Atspi.Role.LABEL:
            heard.append(event.source.get_name())

    listener = Atspi.EventListener.new(on_name)
    listener.register("object:property-change:accessible-name")
    pump()

    field = next(iter(find_all(named(boxes, "LPT1"), Atspi.Role.TEXT)), None)
    check(field is not None, "the parallel chooser has a text field")
    if field is None:
        return
    button = named(buttons, "LPT Open Box")
    # The program learns of the listener asynchronously: a first change may come before it
    # does, so a change that was not announced is tried again with another name.
    for attempt in range(5):
        device = os.path.join(work, "no-such-folder-%d" % attempt, "lp")
        Atspi.EditableText.set_text_contents(field, device)
        Atspi.Action.do_action(button, 0)
        want = device + " data send error"

        def new_status():
            status.clear_cache()
            return status.get_name() == want

        check(wait_for("the new status", new_status), "the status line's name becomes " + want)
        check(status.get_description() == "No such folder",
              "the reason is the description, got %r" % status.get_description())
        if failures or wait_for("the announcement", lambda: want in heard, limit_s=5):
            break
    check(want in heard, "the new status was announced, heard %r" % heard)
    listener.deregister("object:property-change:accessible-name")

    # Bytes sent as they are, and the link monitor: named by what they do, their keys described.
    for name, key in (("Send file", "Ctrl+O"), ("Send hex bytes", "Ctrl+H"),
                      ("Link monitor", "Ctrl+M")):
        button = named(buttons, name)
        check(button is not None and key in button.get_description(),
              "%r is a button whose description names %s" % (name, key))
    monitor = named(buttons, "Link monitor")
    if monitor is None:
        return
    Atspi.Action.do_action(monitor, 0)
    table = wait_for("the monitor's table",
                     lambda: named(find_all(app, Atspi.Role.TABLE), "Bursts on the links"))
    check(table is not None and "every burst" in table.get_description().lower(),
          "the monitor opens with a table named 'Bursts on the links', described")
    controls = [o for role in (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON,
                               Atspi.Role.CHECK_BOX) for o in find_all(app, role)]
    for name in ("Pause the monitor", "Clear the monitor", "Save the bursts as text"):
        check(named(controls, name) is not None, "the monitor has a button named %r, among %r" %
              (name, [(o.get_name(), o.get_role_name()) for o in controls]))

    plan_window(app, work, buttons)


def cells(app):
    """A list's rows, as a table's cells or a tree's items."""
    return find_all(app, Atspi.Role.TABLE_CELL) + find_all(app, Atspi.Role.TREE_ITEM)


def plan_window(app, work, buttons):
    """The plan window: a step's result is heard as it comes, and read in the list."""
    plan_button = named(buttons, "Test plan")
    check(plan_button is not None and "Ctrl+P" in plan_button.get_description(),
          "'Test plan' is a button whose description names Ctrl+P")
    if plan_button is None:
        return
    path = os.path.join(work, "plan.yaml")
    with open(path, "w") as out:
        out.write("name: Heard\nsteps:\n  - wait: 100ms\n  - wait: 100ms\n")
    Atspi.Action.do_action(plan_button, 0)
    open_button = wait_for("the plan window", lambda: named(
        find_all(app, Atspi.Role.PUSH_BUTTON), "Open a test plan"))
    check(open_button is not None, "the plan window opens with 'Open a test plan'")
    if open_button is None:
        return
    # Its file dialog: the path typed into its name field, then Open.
    Atspi.Action.do_action(open_button, 0)

    def dialog_field():
        for window in children(app):
            if window.get_name() == "Open a test plan":
                texts = [t for t in find_all(window, Atspi.Role.TEXT)
                         if t.get_state_set().contains(Atspi.StateType.FOCUSED)]
                opener = named(find_all(window, Atspi.Role.PUSH_BUTTON), "Open")
                if texts and opener is not None:
                    return texts[0], opener
        return None

    found = wait_for("the file dialog", dialog_field)
    check(found is not None, "the plan window's file dialog has a focused name field and Open")
    if found is None:
        return
    field, opener = found
    Atspi.EditableText.set_text_contents(field, path)
    Atspi.Action.do_action(opener, 0)

    heard = []

    def on_name(event):
        if event.source.get_role() == Atspi.Role.LABEL:
            heard.append(event.source.get_name())

    listener = Atspi.EventListener.new(on_name)
    listener.register("object:property-change:accessible-name")
    pump()
    start = wait_for("the plan's steps", lambda: named(
        find_all(app, Atspi.Role.PUSH_BUTTON), "Start the plan") if any(
            "Step 1, wait 100ms" in (c.get_name() or "")
            for c in cells(app)) else None)
    check(start is not None, "the plan's steps are listed, and Start is there")
    if start is None:
        return
    want = "Step 2, wait 100ms: passed"

    def enabled():
        start.clear_cache()
        return start.get_state_set().contains(Atspi.StateType.ENABLED)

    def announced():
        return any(want in h for h in heard) and any("Plan passed" in h for h in heard)

    # As with the status line: a run before the program learned of the listener is not heard,
    # so an unheard run is started again once the last one ended.
    for _ in range(5):
        check(wait_for("Start", enabled), "Start is enabled when no plan runs")
        del heard[:]
        Atspi.Action.do_action(start, 0)
        if failures or wait_for("the announcement", announced, limit_s=10):
            break
    check(any(want in h for h in heard), "a step's result is announced, heard %r" % heard)
    check(any("Plan passed" in h for h in heard), "the plan's end is announced, heard %r" % heard)
    listener.deregister("object:property-change:accessible-name")

    def cell_says_passed():
        return any((c.get_name() or "").startswith("Step 1, wait 100ms: passed")
                   for c in cells(app))

    check(wait_for("the list's result", cell_says_passed),
          "the list reads step 1's result in words, got %r" %
          [c.get_name() for c in cells(app)][:12])


if __name__ == "__main__":
    main()
