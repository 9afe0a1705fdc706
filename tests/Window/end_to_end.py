#!/usr/bin/python3
"""The updater in its window from start to end, driven through the accessibility tree as a person
with a screen reader would: a sample game and signed patch are made, the updater is started on
them, its buttons are pressed by name, and the game is compared byte for byte afterwards.

    end_to_end.py <sample_updater> <scratch folder> finish|stop

finish: waits for the install to end and presses OK; the game must be patched.
stop:   presses Stop as soon as the install runs; the game must be as it was.
With TARNWICK_SCREENSHOTS naming a folder, a picture of the screen is kept at every step.
"""
import os
import subprocess
import sys
import time

import pyatspi


def screenshot(name):
    folder = os.environ.get("TARNWICK_SCREENSHOTS")
    if folder:
        subprocess.run(["import", "-window", "root", os.path.join(folder, name + ".png")], check=False)


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        child = desktop.getChildAtIndex(index)
        if child is not None and child.name == name:
            return child
    return None


def button(app, name):
    """The push button of that name that is on screen and can be pressed, or None."""
    def wanted(node):
        try:
            if node.getRole() != pyatspi.ROLE_PUSH_BUTTON or node.name != name:
                return False
            states = node.getState()
            return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_SENSITIVE)
        except Exception:
            return False
    try:
        return pyatspi.findDescendant(app, wanted, breadth_first=True)
    except Exception:
        return None


def notes_shown(app):
    """Whether the release notes page is there with its heading."""
    def heading(node):
        try:
            return node.getRole() == pyatspi.ROLE_HEADING and node.name == "Emberfall 1.2"
        except Exception:
            return False
    try:
        return pyatspi.findDescendant(app, heading, breadth_first=True) is not None
    except Exception:
        return False


def press(node):
    action = node.queryAction()
    for index in range(action.nActions):
        if action.getName(index) == "click":
            action.doAction(index)
            return
    action.doAction(0)


def main():
    sample, scratch, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    # Enough new data for the install to take a moment when it is to be stopped.
    size = "96" if mode == "stop" else "4"
    subprocess.run([sample, "make", scratch, "--theme-mib", size], check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ)
    env.pop("TARNWICK_FRONT_END", None)
    updater = subprocess.Popen([sample, "run", scratch], env=env, stdin=subprocess.DEVNULL)
    deadline = time.time() + 240
    app = None
    pressed = False
    step = 0
    try:
        while updater.poll() is None:
            if time.time() > deadline:
                raise SystemExit("the updater did not end in time")
            if app is None:
                app = application(os.path.basename(sample))
                if app is None:
                    time.sleep(0.05)
                    continue
            if mode == "stop" and not pressed:
                stop = button(app, "Stop")
                if stop is not None:
                    screenshot("end-to-end-progress")
                    press(stop)
                    pressed = True
                    continue
            ok = button(app, "OK")
            if ok is not None and (mode == "finish" or pressed):
                if mode == "finish" and step == 0:
                    # The notes stay beside the bar until OK: a person reads them first.
                    wait = time.time() + 60
                    while not notes_shown(app) and time.time() < wait:
                        time.sleep(0.1)
                    if not notes_shown(app):
                        raise SystemExit("the release notes were not shown")
                    time.sleep(1.0)
                step += 1
                screenshot("end-to-end-%s-%d" % (mode, step))
                press(ok)
                time.sleep(0.3)
                continue
            time.sleep(0.05)
    finally:
        if updater.poll() is None:
            updater.kill()
    status = updater.wait()
    if status < 0:
        raise SystemExit("the updater ended by signal %d" % -status)
    if mode == "stop" and not pressed:
        raise SystemExit("the install ended before Stop could be pressed")
    if mode == "finish" and step == 0:
        raise SystemExit("no OK was pressed")
    if mode == "finish" and status != 0:
        raise SystemExit("the updater ended with status %d" % status)
    expected = "patched" if mode == "finish" else "unchanged"
    subprocess.run([sample, "verify", scratch, expected], check=True)


if __name__ == "__main__":
    main()
