#!/usr/bin/python3
# The running window read through the accessibility bus, as a screen reader reads it: every
# control is found by its role and its label's name, can be operated (toggled, pressed,
# typed into), and the alert and the job's result are announced with a role and a name.
#
#   accessibility.py BUNDLE SCRATCH [LANGUAGE]   (under dbus-run-session, with a display)
#
# With a LANGUAGE (e.g. de), the window runs in that language's locale and every control is
# found by the name the bundle's catalogue gives it, which must not be the English one.
#
# A job runs only where a private mount namespace can put a scratch base installation in
# place of /usr/local/lib; elsewhere that part is skipped and said so.
import gettext
import os
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77
VERSION = '2.4.0'

if not os.environ.get('DISPLAY'):
    print('no display')
    sys.exit(SKIP)
try:
    import pyatspi
except ImportError:
    print('python3-pyatspi is not installed')
    sys.exit(SKIP)

bundle, scratch = sys.argv[1], sys.argv[2]
language = sys.argv[3] if len(sys.argv) > 3 else None
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(os.path.join(scratch, 'root/usr/local/lib/fpc', VERSION))
catalogue = gettext.NullTranslations()
if language:
    catalogue = gettext.translation('kiln', os.path.join(bundle, 'Contents/Resources/locale'), [language])


def tr(english):
    """What the window shows for an English text (mnemonic marks dropped, as readers do)."""
    return catalogue.gettext(english).replace('_', '')


app_copy = os.path.join(scratch, 'Kiln.app')
shutil.copytree(bundle, app_copy, symlinks=True)
go = os.path.join(scratch, 'go')
with open(os.path.join(app_copy, 'Contents/Resources/install.php'), 'w') as script:
    # It waits in its step until told to go on, so the bar can be read.
    script.write('<?php\n'
                 'echo "Plan:\\n  1. Copy the headers\\n";\n'
                 'echo "Step 1 of 1: Copy the headers\\n";\n'
                 'for ($i = 0; $i < 2000 && !file_exists(%r); $i++) usleep(10000);\n'
                 'echo "Installation finished.\\n";\n' % go)
program = os.path.join(app_copy, 'Contents/MacOS/kiln')

# The probe makes the very mount the run makes, so a namespace without mount rights counts as none.
can_mount = subprocess.run(['unshare', '-m', 'sh', '-c', 'mount --bind /usr/local/lib /usr/local/lib'],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
command = [program]
if can_mount:
    command = ['unshare', '-m', 'sh', '-c', 'mount --bind "$0" /usr/local/lib && exec "$@"',
               os.path.join(scratch, 'root/usr/local/lib'), program]
env = dict(os.environ)
for name in ('GTK_A11Y', 'NO_AT_BRIDGE'):
    env.pop(name, None)
env['GSK_RENDERER'] = 'cairo'
# The job's timing record goes to the scratch folder, not the user's cache.
env['XDG_CACHE_HOME'] = os.path.join(scratch, 'cache')
# Whatever language the caller runs in, the window's is the one asked for.
for variable in ('LANGUAGE', 'LC_ALL', 'LC_MESSAGES'):
    env.pop(variable, None)
env['LANG'] = 'C.UTF-8'
if language:
    # The machine need not have the locale installed: one of its own, made from the
    # system's locale sources, in the scratch folder.
    locales = os.path.join(scratch, 'locales')
    name = {'de': 'de_DE'}[language]
    os.makedirs(locales)
    subprocess.run(['localedef', '-i', name, '-f', 'UTF-8', os.path.join(locales, name + '.UTF-8')],
                   check=True, stdout=subprocess.DEVNULL)
    env.update(LOCPATH=locales, LANG=name + '.UTF-8')
child = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL)

failures = []


def check(condition, what):
    print(('ok   ' if condition else 'FAIL ') + what)
    if not condition:
        failures.append(what)
    return condition


def wait_for(find, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = find()
        if found:
            return found
        time.sleep(0.05)
    return None


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == 'kiln' and app.childCount > 0:
            return app
    return None


def nodes(root):
    out = []
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        out.append(node)
        try:
            stack.extend(node[i] for i in range(node.childCount))
        except Exception:
            pass
    return out


def find(app, role, name):
    for node in nodes(app):
        try:
            if node.getRoleName() == role and node.name == name and node.getState().contains(
                    pyatspi.STATE_VISIBLE):
                return node
        except Exception:
            pass
    return None


def actions(node):
    try:
        action = node.queryAction()
        return {action.getName(i): i for i in range(action.nActions)}
    except NotImplementedError:
        return {}


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def do(node, name):
    index = actions(node).get(name)
    if index is None:
        return False
    return node.queryAction().doAction(index)


try:
    app = wait_for(application)
    if not check(app is not None, 'the window is on the accessibility bus'):
        sys.exit(1)

    # The interface file's own texts, mnemonic marks and all, as the catalogue knows them.
    controls = [
        ('check box', 'Do_wnload sources'), ('check box', 'Install co_mpiler'),
        ('check box', 'Install iPhone _headers'), ('check box', 'Create symbolic lin_k'),
        ('check box', 'C_opy headers'), ('password text', '_Password'), ('text', '_Directory'),
        ('text', 'Base _version'), ('text', 'Read me'), ('text', '_Log'),
        ('push button', '_Install'), ('push button', 'Choose a folder'), ('push button', 'Main Menu'),
    ]
    found = {}
    for role, english in controls:
        name = tr(english)
        if language:
            check(name != english.replace('_', ''), '%r has a %s name (%r)' % (english, language, name))
        found[english.replace('_', '')] = control = wait_for(lambda: find(app, role, name), 5)
        check(control is not None, 'a %s named %r' % (role, name))
    marked = [n.name for n in nodes(app) if n is not None and '_' in (n.name or '')]
    check(not marked, 'no name carries a mnemonic mark %r' % marked)
    if any(v is None for v in found.values()):
        sys.exit(1)

    for name in ('Download sources', 'Install compiler', 'Install iPhone headers',
                 'Create symbolic link', 'Copy headers'):
        check('checkbox.toggle' in actions(found[name]), '%r can be toggled' % name)
    check('click' in actions(found['Install']), 'Install can be pressed')
    check(found['Install'].name == tr('_Install'), 'the button reads %r' % tr('_Install'))

    # The targets: a button named "Targets" that says the choice, opening a list of check
    # boxes, one per target of the script's table, PowerPC Linux alone ticked.
    targets = wait_for(lambda: next((n for n in nodes(app) if n is not None and n.name == tr('Targets')
                                     and n.getRoleName() in ('push button', 'toggle button')), None), 5)
    # The targets' titles are the catalogue's too.
    powerpc_linux = tr('PowerPC Linux')
    if check(targets is not None, 'a button named %r' % tr('Targets')):
        check(targets.description == powerpc_linux, 'it says the choice (%r)' % targets.description)
        check(targets.getState().contains(pyatspi.STATE_FOCUSABLE), 'it takes the keyboard')
        do(targets, 'click')
        powerpc = wait_for(lambda: find(app, 'check box', powerpc_linux))
        if check(powerpc is not None, 'its list has a check box named %r' % powerpc_linux):
            check(powerpc.getState().contains(pyatspi.STATE_CHECKED), 'which is ticked')
            check(powerpc.getState().contains(pyatspi.STATE_FOCUSABLE), 'and takes the keyboard')
        do(targets, 'click')
        check(wait_for(lambda: find(app, 'check box', powerpc_linux) is None, 5), 'a second click closes the list')

    # The alert: pressed with an empty form, it appears with a role, its heading as name and
    # the check's message as description.
    do(found['Install'], 'click')
    message = tr('You must fill in the password field before installing.')
    heading = tr('Cannot Install')
    alert = wait_for(lambda: next((n for n in nodes(app) if n is not None and n.name == heading
                                   and n.getRoleName() in ('dialog', 'alert', 'frame')), None))
    if check(alert is not None, 'the alert is announced by its heading'):
        check(alert.getRoleName() in ('dialog', 'alert'), 'the alert has a dialog role (%s)'
              % alert.getRoleName())
        check(alert.description == message, 'and its message as description (%r)' % alert.description)
        # The dialog keeps a second row of its buttons for narrow screens, not on show; a
        # press on the one that is shown closes it.
        def gone():
            return all(n is None or n.name != heading or not n.getState().contains(pyatspi.STATE_VISIBLE)
                       for n in app)
        buttons = wait_for(lambda: [n for n in nodes(alert) if n is not None
                                    and n.getRoleName() == 'push button'], 5) or []
        check(buttons and all(n.name == tr('_OK') for n in buttons), 'its buttons are named %r: %r'
              % (tr('_OK'), [n.name for n in buttons]))
        closed = False
        for button in buttons:
            if do(button, 'click') and wait_for(gone, 5):
                closed = True
                break
        check(closed, 'its OK button closes it')

    # Operated as a screen reader user would.
    box = found['Download sources']
    do(box, 'checkbox.toggle')
    check(wait_for(lambda: box.getState().contains(pyatspi.STATE_CHECKED), 5), 'the toggle ticks the box')
    for name, text in (('Password', 'secret'), ('Base version', VERSION)):
        field = found[name]
        field.queryEditableText().setTextContents(text)
        if name != 'Password':
            check(wait_for(lambda: text_of(field) == text, 5), 'text typed into %r' % name)

    # The base version's arrow is read by its name.
    arrow = tr('Installed Versions')
    check(wait_for(lambda: next((n for n in nodes(app) if n is not None and n.name == arrow), None), 5)
          is not None, 'the base version\'s arrow is named %r' % arrow)

    if not can_mount:
        print('skip the job: no private mount namespace can be made here')
    else:
        do(found['Install'], 'click')
        # The bar: its value, and the step as its description.
        bar = wait_for(lambda: find(app, 'progress bar', tr('Progress')))
        if check(bar is not None, 'a progress bar named %r' % tr('Progress')):
            value = bar.queryValue()
            check(value.minimumValue <= value.currentValue <= value.maximumValue,
                  'its value is in its range (%r)' % value.currentValue)
            step = tr('Step %d of %d: %s') % (1, 1, 'Copy the headers')
            check(wait_for(lambda: bar.description == step, 5),
                  'its description names the step (%r)' % bar.description)
        open(go, 'w').close()
        # The script's line as it printed it; the window's verdict in the user's language.
        finished = tr('Installation finished.')
        result = wait_for(lambda: find(app, 'status bar', finished))
        check(result is not None, 'the result is announced as a status: %r' % finished)
        log = text_of(found['Log'])
        check('Installation finished.' in log, 'the log reads the job\'s end')
        # A screen reader goes through the log a line at a time: one log line, not its neighbours.
        at = log.find('Installation finished.')
        if at >= 0:
            line = found['Log'].queryText().getTextAtOffset(at, pyatspi.TEXT_BOUNDARY_LINE_START)[0]
            check(line.rstrip('\n\u2028') == 'Installation finished.',
                  'the log\'s last line reads alone (%r)' % line)
        check(found['Install'].name == tr('Install'), 'the button reads %r again' % tr('Install'))
finally:
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(20)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    shutil.rmtree(scratch, ignore_errors=True)

sys.exit(1 if failures else 0)
