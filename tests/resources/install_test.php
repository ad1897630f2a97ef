<?php
// Runs resources/install.php in scratch roots with fake git, make and sudo on PATH.
// Usage: php install_test.php path/to/install.php [case-name-filter]

declare(strict_types=1);

if ($argc < 2) {
    fwrite(STDERR, "usage: php install_test.php install.php [filter]\n");
    exit(2);
}
$SCRIPT = realpath($argv[1]);
$FILTER = $argv[2] ?? '';
require $SCRIPT;
// The script's PATH holds only the fakes, so the runner's own tools are named in full.
$SETSID = trim((string) shell_exec('command -v setsid'));
if ($SETSID === '') {
    fwrite(STDERR, "setsid is needed\n");
    exit(2);
}

use function Kiln\Install\macroman_table;

const VERSION = '2.4.0';
// Distinctive enough never to turn up by chance. It comes on the script's standard input in
// UTF-8 and must reach sudo's unchanged, letters that Mac OS Roman lacks included.
const PASSWORD_UTF8 = "S\u{E9}same \"open\" \\ \u{20AC}42 \u{0416}\u{03A9}";

final class CheckFailed extends RuntimeException
{
}

function check(bool $condition, string $what): void
{
    if (!$condition) {
        throw new CheckFailed($what);
    }
}

function check_same(mixed $expected, mixed $actual, string $what): void
{
    if ($expected !== $actual) {
        throw new CheckFailed($what . "\n    expected: " . var_export($expected, true) . "\n    actual:   " . var_export($actual, true));
    }
}

function remove_all(string $path): void
{
    if (is_link($path) || is_file($path)) {
        unlink($path);
        return;
    }
    if (!is_dir($path)) {
        return;
    }
    foreach (array_diff(scandir($path), ['.', '..']) as $name) {
        remove_all("$path/$name");
    }
    rmdir($path);
}

/** $path, after making its folder. */
function mkdir_for(string $path): string
{
    if (!is_dir(dirname($path))) {
        mkdir(dirname($path), 0755, true);
    }
    return $path;
}

function write_file(string $path, string $content, int $mode = 0644): void
{
    if (!is_dir(dirname($path))) {
        mkdir(dirname($path), 0755, true);
    }
    file_put_contents($path, $content);
    chmod($path, $mode);
}

/** Everything below $dir: path => type, mode and content digest or link target. */
function snapshot(string $dir): array
{
    $result = [];
    if (!file_exists($dir)) {
        return $result;
    }
    $it = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($dir, FilesystemIterator::SKIP_DOTS), RecursiveIteratorIterator::SELF_FIRST);
    foreach ($it as $path => $info) {
        $key = substr($path, strlen($dir));
        if ($info->isLink()) {
            $result[$key] = 'link ' . readlink($path);
        } elseif ($info->isDir()) {
            $result[$key] = 'dir';
        } else {
            $result[$key] = sprintf('file %o %s', fileperms($path) & 0777, sha1_file($path));
        }
    }
    ksort($result);
    return $result;
}

/** What a transaction under way has written beside its final places. */
function partials_below(string $dir): array
{
    return array_values(array_filter(array_keys(snapshot($dir)), fn ($p) => preg_match('/^\.kiln-(new|old)-/', basename($p)) === 1));
}

/** The helper operations the fake sudo ran, in order: each argv after the helper's path. */
function helper_calls(Scratch $s): array
{
    return array_map(fn ($c) => array_slice($c[1], 7), array_values(array_filter($s->calls(), fn ($c) => $c[0] === 'sudo')));
}

/** The base as the user sees it: Kiln's own records left out. */
function base_snapshot(Scratch $s): array
{
    return array_filter(snapshot($s->base), fn ($p) => !str_starts_with($p, '/.kiln'), ARRAY_FILTER_USE_KEY);
}

const FAKE_PROLOGUE = <<<'SH'
#!/bin/sh
# Records how it was called: argv (NUL-separated), environment, standard input and the
# command line of its parent as ps would show it.
tool=${0##*/}
rec="$KILN_TEST_RECORDS/$tool.$$"
: > "$rec.argv"
for a in "$@"; do printf '%s\0' "$a" >> "$rec.argv"; done
/bin/cat /proc/$$/environ > "$rec.env"
/bin/cat /proc/$PPID/cmdline > "$rec.parent"
echo "$tool $$" >> "$KILN_TEST_RECORDS/calls"

SH;

// What is on PATH: notes the signals blocked at its start, which a shell would unblock,
// then becomes the fake tool's script under the same process id.
const FAKE_STARTER = <<<'PHP'
<?php
preg_match('/^SigBlk:.*$/m', file_get_contents('/proc/self/status'), $mask);
file_put_contents(getenv('KILN_TEST_RECORDS') . '/' . basename(__FILE__) . '.' . getmypid() . '.mask', $mask[0]);
pcntl_exec('/bin/sh', [SCRIPT, ...array_slice($argv, 1)]);
exit(127);
PHP;

function write_fake(string $path, string $script, string $scripts): void
{
    $real = $scripts . '/' . basename($path);
    write_file($real, $script, 0755);
    write_file($path, '#!' . PHP_BINARY . "\n" . str_replace('SCRIPT', var_export($real, true), FAKE_STARTER), 0755);
}

const FAKE_GIT = FAKE_PROLOGUE . <<<'SH'
/bin/cat > "$rec.stdin"
case "$1" in
clone)
    dir=$4
    /bin/mkdir -p "$dir/.git" "$dir/headers" "$dir/iphone/units"
    printf 'all:\n' > "$dir/Makefile"
    printf 'header\n' > "$dir/headers/fpc.h"
    printf 'unit\n' > "$dir/iphone/units/iPhoneAll.ppu"
    echo "Cloning into '$dir'..."
    ;;
*)
    echo "Already up to date."
    ;;
esac
exit "${FAKE_GIT_STATUS:-0}"
SH;

const FAKE_MAKE = FAKE_PROLOGUE . <<<'SH'
/bin/cat > "$rec.stdin"
# The job count is kept apart from the arguments, which the cases compare whole.
case "$1" in
-j*)
    printf '%s' "${1#-j}" > "$rec.jobs"
    shift
    : > "$rec.argv"
    for a in "$@"; do printf '%s\0' "$a" >> "$rec.argv"; done
    parallel=1
    ;;
esac
base= tree= fpc= file= cpu= os=
[ "$1" = -C ] && tree=$2
for a in "$@"; do
    case "$a" in
    INSTALL_BASEDIR=*) base=${a#INSTALL_BASEDIR=} ;; FPC=*) fpc=${a#FPC=} ;;
    CPU_TARGET=*) cpu=${a#CPU_TARGET=} ;; OS_TARGET=*) os=${a#OS_TARGET=} ;;
    esac
    # The makefile given beside the tree's own, kept for the case to read.
    [ "$file" = next ] && [ "$a" != Makefile ] && /bin/cp "$a" "$rec.mk"
    file=; [ "$a" = -f ] && file=next
done
if [ -n "$FAKE_MAKE_FAIL_CPU" ] && [ "$FAKE_MAKE_FAIL_CPU" = "$cpu" ]; then
    echo "make: *** [Makefile:1: all] Error 2"
    exit 2
fi
if [ -n "$parallel" ] && [ -n "$FAKE_MAKE_PARALLEL_STATUS" ]; then
    echo "make: *** [Makefile:1: all] Error $FAKE_MAKE_PARALLEL_STATUS"
    exit "$FAKE_MAKE_PARALLEL_STATUS"
fi
t=$cpu-$os
case " $* " in
*" crossall "*|*" kiln-short-crossall "*)
    # With FAKE_MAKE_MEET=N the builds wait a while for each other: met when N run at once.
    if [ -n "$FAKE_MAKE_MEET" ]; then
        : > "$KILN_TEST_RECORDS/meet.$t"
        i=0
        while [ $i -lt 100 ] && [ "$(/bin/ls "$KILN_TEST_RECORDS" | /bin/grep -c '^meet\.')" -lt "$FAKE_MAKE_MEET" ]; do
            /bin/sleep 0.05; i=$((i + 1))
        done
        [ $i -lt 100 ] && : > "$rec.met"
    fi
    # A line written in two halves, as a tool's output may come.
    [ -n "$FAKE_MAKE_HALF_LINES" ] && { printf 'half '; /bin/sleep 0.1; printf 'line of %s\n' "$t"; }
    [ -n "$FAKE_MAKE_HANG" ] && exec /bin/sleep 30
    ;;
esac
case $cpu in
powerpc) cross=ppcrossppc ;; aarch64) cross=ppcrossa64 ;; arm) cross=ppcrossarm ;; i386) cross=ppcross386 ;;
powerpc64) cross=ppcrossppc64 ;; m68k) cross=ppcross68k ;; x86_64) cross=ppcx64 ;;
esac
# With FAKE_MAKE_STAMPS, a build leaves make's stamp and a note of the compiler it was made
# with, which the staged unit then holds; over the stamp, make does nothing.
case " $* " in
*" crossall "*|*" kiln-short-crossall "*)
    if [ -n "$FAKE_MAKE_STAMPS" ]; then
        if [ -f "$tree/build-stamp.$t" ]; then
            echo "make: Nothing to be done for 'crossall'."
        else
            printf 'built by %s %s\n' "$fpc" "$("$fpc" -iV)" > "$tree/built-by"
            echo Build > "$tree/build-stamp.$t"
        fi
    fi
    ;;
*" crossinstall "*)
    /bin/mkdir -p "$base/units/$t/rtl" "$base/fpmkinst/$t" "$base/ide"
    /bin/cp "$KILN_TEST_RECORDS/../fake-compiler" "$base/$cross"
    /bin/chmod 755 "$base/$cross"
    if [ -n "$FAKE_MAKE_STAMPS" ]; then
        /bin/cp "$tree/built-by" "$base/units/$t/rtl/system.ppu"
    else
        printf 'ppu\n' > "$base/units/$t/rtl/system.ppu"
    fi
    printf 'fpm\n' > "$base/fpmkinst/$t/rtl.fpm"
    printf 'not for the base\n' > "$base/ide/fp.ans"
    if [ -n "$FAKE_MAKE_STAGE_LINK" ]; then /bin/ln -s "$FAKE_MAKE_STAGE_LINK" "$base/units/$t/rtl/elsewhere"; fi
    ;;
esac
printf 'compiling\r\n\n\377broken\n'
echo "make: $3 done"
exit "${FAKE_MAKE_STATUS:-0}"
SH;

const FAKE_SUDO = FAKE_PROLOGUE . <<<'SH'
printf 'Password:' >&2
IFS= read -r pw
printf '%s' "$pw" > "$rec.stdin"
if [ "$pw" != "$(/bin/cat "$KILN_TEST_RECORDS/../sudo-password")" ]; then
    echo "Sorry, try again." >&2
    echo "sudo: 1 incorrect password attempt" >&2
    exit 1
fi
while [ $# -gt 0 ]; do
    case "$1" in
    --) shift; break ;;
    -p) shift 2 ;;
    -*) shift ;;
    *) break ;;
    esac
done
exec "$@"
SH;

// The compiler the fake make builds: it "compiles" a program for the target its name and
// -T say into the header a real one's has, then the line a real one would print, or what
// FAKE_CHECK_OUTPUT says (FAKE_PROGRAM_HEADER: the header of another target).
const FAKE_COMPILER = FAKE_PROLOGUE . <<<'SH'
out=. os=linux
case ${0##*/} in
ppcppc) cpu=powerpc ;; ppca64) cpu=aarch64 ;; ppcarm) cpu=arm ;; ppc386) cpu=i386 ;;
ppcppc64) cpu=powerpc64 ;; ppc68k) cpu=m68k ;; ppcx64) cpu=x86_64 ;; *) cpu=unknown ;;
esac
for a in "$@"; do
    case "$a" in -FE*) out=${a#-FE} ;; -T*) os=${a#-T} ;; *.pas) src=$a ;; esac
done
[ -f "$src" ] || { echo "Fatal: cannot open $src"; exit 1; }
echo "Compiling $src"
[ "${FAKE_COMPILER_STATUS:-0}" = 0 ] || { echo "Error: assembler not found"; exit "$FAKE_COMPILER_STATUS"; }
exe=${src%.pas}
case $os in win*) exe=$exe.exe ;; esac
{ /bin/cat "$KILN_TEST_RECORDS/../program-headers/${FAKE_PROGRAM_HEADER:-$cpu-$os}"
  printf '\n%s\n' "${FAKE_CHECK_OUTPUT:-Kiln check: $cpu 42}"; } > "$out/$exe"
/bin/chmod 755 "$out/$exe"
SH;

// Runs the program it is given, as the emulator would run a foreign one: it prints what
// follows the header.
const FAKE_QEMU = FAKE_PROLOGUE . <<<'SH'
exec /usr/bin/tail -n +2 "$1"
SH;

/** The start of a real program for the target: its ELF or PE header, without a line feed. */
function program_header(string $cpu, string $os): string
{
    if (str_starts_with($os, 'win')) {
        return str_pad('MZ', 0x3c, "\0") . pack('V', 64) . "PE\0\0" . pack('v', $cpu === 'x86_64' ? 0x8664 : 0x14c) . str_repeat("\0", 18);
    }
    $big = in_array($cpu, ['powerpc', 'powerpc64', 'm68k'], true);
    $wide = in_array($cpu, ['aarch64', 'powerpc64', 'x86_64'], true);
    $machine = Kiln\Install\ELF_MACHINES[$cpu];
    $flags = $cpu === 'arm' ? 0x5000400 : 0;
    $head = "\x7fELF" . chr($wide ? 2 : 1) . chr($big ? 2 : 1) . "\x01" . str_repeat("\0", 9) . pack($big ? 'n' : 'v', 2)
        . pack($big ? 'n' : 'v', $machine);
    return str_pad($head, 36, "\0") . pack($big ? 'N' : 'V', $flags) . str_repeat("\0", 28);
}

// Writes a Makefile into every folder of the tree that has a Makefile.fpc.
const FAKE_FPCMAKE = FAKE_PROLOGUE . <<<'SH'
for f in $(/usr/bin/find . -name Makefile.fpc); do
    printf 'all:\n' > "${f%.fpc}"
done
echo " Writing Makefile"
exit "${FAKE_FPCMAKE_STATUS:-0}"
SH;

const FAKE_BINUTIL = FAKE_PROLOGUE . "exit 0\n";

/** One scratch world: a root with the base installation and sudo, fake tools, a source tree. */
final class Scratch
{
    public string $dir;
    public string $root;
    public string $bin;
    public string $records;
    public string $tmp;
    public string $base;
    public string $source;
    public array $env;

    public function __construct(string $top, string $name)
    {
        $this->dir = "$top/$name";
        $this->root = "$this->dir/root";
        $this->bin = "$this->dir/bin";
        $this->records = "$this->dir/records";
        $this->tmp = "$this->dir/tmp";
        $this->base = "$this->root/usr/local/lib/fpc/" . VERSION;
        $this->source = "$this->dir/src";
        foreach ([$this->records, $this->tmp, $this->base] as $d) {
            mkdir($d, 0755, true);
        }
        write_fake("$this->bin/git", FAKE_GIT, "$this->dir/fakes");
        write_fake("$this->bin/make", FAKE_MAKE, "$this->dir/fakes");
        write_fake("$this->root/usr/bin/sudo", FAKE_SUDO, "$this->dir/fakes");
        write_fake("$this->bin/qemu-ppc", FAKE_QEMU, "$this->dir/fakes");
        write_fake("$this->bin/fpcmake", FAKE_FPCMAKE, "$this->dir/fakes");
        // The copies of the tree for the builds beside the first are the machine's own;
        // with FAKE_CP_HANG, one waits until it is stopped.
        write_file("$this->bin/cp", "#!/bin/sh\n[ -n \"\$FAKE_CP_HANG\" ] && { : > \"\$KILN_TEST_RECORDS/cp.hang\"; exec /bin/sleep 30; }\nexec "
            . trim((string) shell_exec('command -v cp')) . " \"\$@\"\n", 0755);
        // So is rm, which removes a stage while the job goes on; with FAKE_RM_AWAIT=N it notes
        // its arguments, waits (up to ten seconds) for the N-th run of the emulator, notes what
        // the job ran meanwhile, and, a moment later, whether the job still waits for it.
        $rm = trim((string) shell_exec('command -v rm'));
        write_file("$this->bin/rm", <<<SH
            #!/bin/sh
            if [ -n "\$FAKE_RM_AWAIT" ]; then
                printf '%s\\n' "\$*" > "\$KILN_TEST_RECORDS/rm.started"
                i=0
                while [ \$i -lt 200 ] && [ "\$(/bin/grep -c '^qemu-ppc ' "\$KILN_TEST_RECORDS/calls")" -lt "\$FAKE_RM_AWAIT" ]; do
                    /bin/sleep 0.05; i=\$((i + 1))
                done
                /bin/cat "\$KILN_TEST_RECORDS/calls" > "\$KILN_TEST_RECORDS/rm.saw"
                /bin/sleep 0.3
                $rm "\$@" && kill -0 \$PPID && : > "\$KILN_TEST_RECORDS/rm.awaited"
                exit
            fi
            exec $rm "\$@"

            SH, 0755);
        foreach (['as', 'ld', 'ld.bfd'] as $tool) {
            write_fake("$this->bin/powerpc-linux-gnu-$tool", FAKE_BINUTIL, "$this->dir/fakes");
        }
        // Installed and run as ppcppc, so it records under that name without a starter.
        write_file("$this->dir/fake-compiler", FAKE_COMPILER, 0755);
        foreach (Kiln\Install\targets() as $target) {
            write_file("$this->dir/program-headers/$target->name", program_header($target->cpu, $target->os));
        }
        // A soft-float ARM program, as the compiler's own assembler makes them.
        write_file("$this->dir/program-headers/arm-linux-soft", substr_replace(program_header('arm', 'linux'), pack('V', 0x5000200), 36, 4));
        write_file("$this->dir/sudo-password", PASSWORD_UTF8 . "\n");
        write_file("$this->base/ppc386", "#!/bin/sh\n", 0755);
        $this->makeSource($this->source);
        $this->env = [
            'PATH' => $this->bin,
            'KILN_INSTALL_ROOT' => $this->root,
            'KILN_TEST_RECORDS' => $this->records,
            'TMPDIR' => $this->tmp,
            'HOME' => $this->dir,
        ];
    }

    public function makeSource(string $dir): void
    {
        write_file("$dir/Makefile", "all:\n");
        write_file("$dir/headers/fpc.h", "header\n");
        write_file("$dir/headers/sub/more.inc", "more\n");
        write_file("$dir/iphone/units/iPhoneAll.ppu", "unit\n");
    }

    /** The calls made to fake tools, in order: list of [tool, argv, stdin, parent cmdline, env, blocked signals]. */
    public function calls(): array
    {
        $calls = [];
        $log = "$this->records/calls";
        foreach (file_exists($log) ? file($log, FILE_IGNORE_NEW_LINES) : [] as $line) {
            [$tool, $pid] = explode(' ', $line);
            $rec = "$this->records/$tool.$pid";
            $argv = file_get_contents("$rec.argv");
            $calls[] = [
                $tool,
                $argv === '' ? [] : explode("\0", substr($argv, 0, -1)),
                @file_get_contents("$rec.stdin") ?: '',
                str_replace("\0", ' ', trim(file_get_contents("$rec.parent"), "\0")),
                file_get_contents("$rec.env"),
                file_exists("$rec.mask") ? trim(file_get_contents("$rec.mask")) : null,
            ];
        }
        return $calls;
    }

    public function tools(): array
    {
        return array_column($this->calls(), 0);
    }

    public function args(array $options, array $values = []): array
    {
        $values += ['compiler_target' => 'ppcppc', 'base_version' => VERSION, 'directory' => $this->source];
        $args = [...$options, '--password_stdin'];
        foreach (['compiler_target', 'base_version', 'directory'] as $name) {
            $args[] = "--$name=" . $values[$name];
        }
        return $args;
    }

    /**
     * Runs the script in its own process group and returns [status, lines]. $whileRunning
     * gets the pid (also the group id) and may signal the group; it returns when done.
     * $input goes to its standard input, as the window writes the password line; the pipe
     * then stays open while the script runs, as the window's does.
     */
    public function run(array $args, array $extraEnv = [], ?callable $whileRunning = null, string $input = PASSWORD_UTF8 . "\n", ?string $script = null): array
    {
        global $SCRIPT, $SETSID;
        $spec = [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['redirect', 1]];
        $process = proc_open([$SETSID, PHP_BINARY, $script ?? $SCRIPT, ...$args], $spec, $pipes, $this->dir, $extraEnv + $this->env);
        check(is_resource($process), 'the script starts');
        fwrite($pipes[0], $input);
        $pid = proc_get_status($process)['pid'];
        if ($whileRunning !== null) {
            $whileRunning($pid);
        }
        stream_set_blocking($pipes[1], false);
        $output = '';
        $deadline = microtime(true) + 60;
        while (!feof($pipes[1])) {
            if (microtime(true) > $deadline) {
                posix_kill(-$pid, SIGKILL);
                $deadline = INF;
            }
            $read = [$pipes[1]];
            $none = null;
            if (stream_select($read, $none, $none, 1) > 0) {
                $output .= (string) fread($pipes[1], 65536);
            }
        }
        fclose($pipes[1]);
        fclose($pipes[0]);
        $status = proc_close($process);
        check($deadline !== INF, 'the script ends within a minute');
        check(wait_group_gone($pid), 'no process of the script is left');
        $lines = $output === '' ? [] : explode("\n", rtrim($output, "\n"));
        $this->checkSecrecy($output);
        return [$status, $lines];
    }

    private function checkSecrecy(string $output): void
    {
        foreach ([PASSWORD_UTF8, 'S' . "\u{E9}same", "\u{0416}\u{03A9}"] as $secret) {
            check(!str_contains($output, $secret), 'the password is not in the output');
            foreach ($this->calls() as [$tool, $argv, $stdin, $parent, $env]) {
                check(!str_contains(implode("\0", $argv), $secret), "the password is not in $tool's argv");
                check(!str_contains($env, $secret), "the password is not in $tool's environment");
                check(!str_contains($parent, $secret), "the password is not in the command line of $tool's parent");
                check($tool === 'sudo' || !str_contains($stdin, $secret), "the password is not in $tool's input");
            }
        }
    }
}

function wait_group_gone(int $pgid): bool
{
    for ($i = 0; $i < 1000; $i++) {
        if (!posix_kill(-$pgid, 0)) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

function final_line(array $lines): string
{
    return $lines === [] ? '' : $lines[count($lines) - 1];
}

function check_failed(array $result, string $reason): void
{
    [$status, $lines] = $result;
    check_same(1, $status, 'exit status');
    $last = final_line($lines);
    check(preg_match('/^Installation failed: .*[^.?][.?]$/', $last) === 1, "final line is a failure, one sentence: $last");
    check(str_contains($last, $reason), "final line names the reason \"$reason\": $last");
    check_same(1, count(array_filter($lines, fn ($l) => str_starts_with($l, 'Installation '))), 'one final line');
}

function check_finished(array $result): void
{
    [$status, $lines] = $result;
    check_same('Installation finished.', final_line($lines), 'final line (output: ' . implode(' | ', $lines) . ')');
    check_same(0, $status, 'exit status');
    check_same(1, count(array_filter($lines, fn ($l) => str_starts_with($l, 'Installation '))), 'one final line');
}

// ---------------------------------------------------------------------------------
// Cases

$CASES = [];

$CASES['every step as a user who can write the base installation'] = function (Scratch $s): void {
    remove_all($s->source);
    $result = $s->run($s->args(['-download', '-install', '-iphone', '-symbolic_link', '-copy_headers']));
    check_finished($result);
    $lines = $result[1];
    check_same('Plan:', $lines[0], 'the plan comes first');
    $steps = array_values(array_filter($lines, fn ($l) => str_starts_with($l, 'Step ')));
    check_same(6, count($steps), 'one line per step');
    foreach (['Download', 'Build and install', 'iPhone', 'headers', 'Link', 'Check the new compiler'] as $i => $word) {
        check(str_starts_with($lines[$i + 1], sprintf('  %d. ', $i + 1)) && str_contains($lines[$i + 1], $word), "plan line " . ($i + 1) . " is about $word");
        check(str_starts_with($steps[$i], sprintf('Step %d of 6: ', $i + 1)) && str_contains($steps[$i], $word), "step " . ($i + 1) . " is about $word");
    }
    foreach ($lines as $line) {
        check(trim($line) !== '' && preg_match('//u', $line) === 1, 'every line is non-empty UTF-8: ' . bin2hex($line));
    }
    check(in_array("  broken", array_map(fn ($l) => str_replace("\u{FFFD}", '', $l), $lines), true), 'a tool line with a bad byte is kept, repaired');

    $calls = $s->calls();
    check_same(['git', 'make', 'make', 'ppcppc', 'qemu-ppc', 'ppcppc', 'qemu-ppc'], array_column($calls, 0), 'tools called: the staged compiler is checked, then the installed one');
    check_same(['clone', '--', Kiln\Install\SOURCE_REPOSITORY, $s->source], $calls[0][1], 'git clones into the directory');
    $cores = (int) trim((string) shell_exec('/usr/bin/nproc'));
    check($cores > 0, 'nproc counts the processors');
    $vars = ['CPU_TARGET=powerpc', 'OS_TARGET=linux', 'BINUTILSPREFIX=powerpc-linux-gnu-', 'FPC=' . $s->base . '/ppc386', "FPMAKEOPT=-T $cores"];
    check_same(['-C', $s->source, 'crossall', ...$vars], $calls[1][1], 'make builds the cross compiler');
    check_same(['-C', $s->source, 'crossinstall', ...$vars], array_slice($calls[2][1], 0, 8), 'make stages the cross compiler');
    [$prefix, $basedir, $libdir] = array_slice($calls[2][1], 8);
    check(preg_match('#^INSTALL_PREFIX=(' . preg_quote($s->tmp, '#') . '/kiln-stage-\d+-[0-9a-f]{16})$#', $prefix, $m) === 1, "staged under the temporary directory: $prefix");
    $stage = $m[1];
    check_same(['INSTALL_BASEDIR=' . $m[1] . '/lib/fpc/' . VERSION, 'INSTALL_LIBDIR=' . $m[1] . '/lib'], [$basedir, $libdir], 'every part lands in the stage');
    check(str_contains($calls[1][3], ' --password_stdin '), 'the script is told to read the password from its input: ' . $calls[1][3]);
    foreach ($calls as [$tool, , , , , $mask]) {
        check($mask === null || $mask === "SigBlk:\t0000000000000000", "$tool starts with no signal blocked: $mask");
    }
    check(!in_array(null, array_column(array_slice($calls, 0, 3), 5), true), 'git and make note their signal mask');
    check_same(['-n', '-Tlinux', "-Fu$stage/payload/units/powerpc-linux/*", "-FD$s->bin", '-XPpowerpc-linux-gnu-'],
        array_slice($calls[3][1], 0, 5), 'the staged compiler builds the check with the staged units only, before anything lands');
    [, $check, $source] = $calls[5][1] + [null, '', ''];
    check_same('-Tlinux', $calls[5][1][0], 'the new compiler builds the check for the target');
    check(preg_match('#^-FE(' . preg_quote($s->tmp, '#') . '/kiln-check-\d+-[0-9a-f]{16})$#', $check, $m) === 1, "in a directory of its own: $check");
    check_same('kilncheck.pas', $source, 'from the check program');
    check_same([$m[1] . '/kilncheck'], $calls[6][1], 'the emulator runs what it built');
    check(in_array('  ' . $s->base . '/ppcppc built a test program, which ran under qemu-ppc.', $lines, true), 'the check is reported');

    check_same(file_get_contents("$s->dir/fake-compiler"), file_get_contents("$s->base/ppcppc"), 'the compiler is installed as ppcppc');
    check(is_executable("$s->base/ppcppc"), 'the compiler is executable');
    check(!file_exists("$s->base/ppcrossppc"), 'under its installed name only');
    foreach (['units/powerpc-linux/rtl/system.ppu', 'fpmkinst/powerpc-linux/rtl.fpm', 'units/iphone/iPhoneAll.ppu', 'headers/fpc.h'] as $file) {
        check(is_file("$s->base/$file"), "$file is installed");
    }
    check(!file_exists("$s->base/ide"), 'what the base already has from its own installation is left alone');
    $cfg = (string) @file_get_contents("$s->root/usr/local/lib/fpc/etc/fpc.cfg");
    check(str_contains($cfg, "\n-Fu/usr/local/lib/fpc/\$fpcversion/units/\$fpctarget/*\n"), "the compilers find every unit of their target: $cfg");
    check(str_contains($cfg, '#include /etc/fpc.cfg') === is_file('/etc/fpc.cfg'), "and read the machine's configuration after it: $cfg");
    foreach (['as', 'ld', 'ld.bfd'] as $tool) {
        check_same("$s->bin/powerpc-linux-gnu-$tool", @readlink("$s->base/powerpc-linux-$tool"), "the compiler finds $tool under the name it asks for");
    }
    check(!file_exists("$s->base/powerpc-linux-ar"), 'binutils that are not there are not linked');
    check_same("$s->base/ppcppc", @readlink("$s->root/usr/local/bin/ppcppc"), 'the link points at the compiler');
    check_same([], array_diff(scandir($s->tmp), ['.', '..']), 'the staging directory is removed');
};

$CASES['download updates an existing checkout; failing tools stop the job'] = function (Scratch $s): void {
    mkdir("$s->source/.git");
    check_finished($s->run($s->args(['-download'])));
    check_same(['-C', $s->source, 'pull', '--ff-only'], $s->calls()[0][1], 'git pulls instead of cloning');
    check(str_contains($s->calls()[0][4], "GIT_TERMINAL_PROMPT=0"), 'git never waits for a prompt');

    check_failed($s->run($s->args(['-download', '-copy_headers']), ['FAKE_GIT_STATUS' => '128']), 'git failed while updating the sources (status 128)');
    check(!is_dir("$s->base/headers"), 'the steps after a failure do not run');

    $before = snapshot($s->base);
    check_failed($s->run($s->args(['-install', '-symbolic_link']), ['FAKE_MAKE_STATUS' => '2']), 'make failed while building the compiler (status 2)');
    check_same($before, snapshot($s->base), 'a failed build installs nothing');
    check(!file_exists("$s->root/usr/local/bin/ppcppc"), 'and links nothing');
    check_same([], array_diff(scandir($s->tmp), ['.', '..']), 'the staging directory is removed');
};

$CASES['privileged steps go through sudo with the password on its input'] = function (Scratch $s): void {
    $result = $s->run($s->args(['-install', '-iphone', '-symbolic_link', '-copy_headers']), ['KILN_INSTALL_AS_UNPRIVILEGED' => '1']);
    check_finished($result);
    check(!in_array(Kiln\Install\HELPER_STARTED, array_map('trim', $result[1]), true), 'the helper marker is not shown');
    $sudo = array_values(array_filter($s->calls(), fn ($c) => $c[0] === 'sudo'));
    check_same(4, count($sudo), 'one sudo call for the password check, and one per transaction');
    $prefix = ['-S', '-k', '-p', '', '--', PHP_BINARY, Kiln\Install\HELPER_SCRIPT];
    foreach ($sudo as [, $argv, $stdin]) {
        check_same($prefix, array_slice($argv, 0, 7), 'sudo argv');
        check_same(PASSWORD_UTF8, $stdin, 'sudo reads the password as it was typed');
    }
    foreach ($sudo as [, , , , , $mask]) {
        check_same("SigBlk:\t0000000000000000", $mask, 'sudo starts with no signal blocked');
    }
    $ops = helper_calls($s);
    check_same([['probe', $s->base], 'land', 'land', 'land'], [$ops[0], ...array_column(array_slice($ops, 1), 0)], 'helper operations');
    check_same(['land', $s->base, 'powerpc-linux'], array_slice($ops[1], 0, 3), 'the compiler lands as one transaction');
    $entries = array_chunk(array_slice($ops[1], 3), 3);
    check_same(['tree', 'tree', 'file', 'file', 'link', 'link', 'link', 'link'], array_column($entries, 0),
        'units, package records, the compiler, its configuration, its binutils links, then its own link');
    check_same("$s->root/usr/local/lib/fpc/etc/fpc.cfg", $entries[3][2], 'the configuration the compilers read first');
    check_same(['link', "$s->bin/powerpc-linux-gnu-as", "$s->base/powerpc-linux-as"], $entries[4], 'the binutils link operation');
    check_same(['link', "$s->base/ppcppc", "$s->root/usr/local/bin/ppcppc"], $entries[7], 'link operation, in the same transaction');
    check_same('qemu-ppc', $s->tools()[count($s->tools()) - 1], 'the check comes last, after the link');
    foreach (['ppcppc', 'units/iphone/iPhoneAll.ppu', 'headers/fpc.h', 'headers/sub/more.inc'] as $file) {
        check(is_file("$s->base/$file"), "$file is installed");
    }
    check_same("$s->base/ppcppc", @readlink("$s->root/usr/local/bin/ppcppc"), 'the link points at the compiler');
};

$CASES['a wrong password stops the job before anything changes'] = function (Scratch $s): void {
    write_file("$s->dir/sudo-password", "something else\n");
    $before = snapshot($s->root);
    check_failed($s->run($s->args(['-copy_headers', '-symbolic_link', '-install']), ['KILN_INSTALL_AS_UNPRIVILEGED' => '1']),
        'the administrator password was not accepted');
    check_same(['sudo'], $s->tools(), 'the password is checked before the build');
    check_same($before, snapshot($s->root), 'the base installation is unchanged');
};

$CASES['checks that fail before any change'] = function (Scratch $s): void {
    $rows = [
        // [what, setup, options, values, extra env, reason]
        ["no git", function () use ($s) { unlink("$s->bin/git"); remove_all($s->source); }, ['-download', '-copy_headers'], [], [], 'git is needed'],
        ['no make', fn () => unlink("$s->bin/make"), ['-install'], [], [], 'make is needed'],
        ['no base compiler', fn () => unlink("$s->base/ppc386"), ['-copy_headers', '-install'], [], [], 'holds no compiler to build with'],
        ['no sudo', fn () => unlink("$s->root/usr/bin/sudo"), ['-copy_headers'], [], ['KILN_INSTALL_AS_UNPRIVILEGED' => '1'], 'usr/bin/sudo was not found'],
        ['no password', null, ['-copy_headers'], ['input' => "\n"], ['KILN_INSTALL_AS_UNPRIVILEGED' => '1'], 'no password was given'],
        ['password with a line break', null, ['-iphone'], ['input' => "ab\ncd\n"], ['KILN_INSTALL_AS_UNPRIVILEGED' => '1'], 'line break'],
        ['no password line', null, ['-copy_headers'], ['input' => ''], [], 'no password line arrived on standard input'],
        ['the password as an argument', null, ['-copy_headers', '--password=' . PASSWORD_UTF8], [], [],
            'the password must come on standard input (--password_stdin), never as an argument'],
        ['no base installation', null, ['-copy_headers'], ['base_version' => '9.9'], [], 'fpc/9.9 does not exist; install FPC 9.9 first'],
        ['version leaving the prefix', null, ['-copy_headers'], ['base_version' => '../../../..'], [], 'is not a version number'],
        ['version with a final line feed', fn () => mkdir("$s->base\n"), ['-copy_headers'], ['base_version' => VERSION . "\n"], [], 'is not a version number'],
        ['empty version', null, ['-copy_headers'], ['base_version' => ''], [], 'no base version was given'],
        ['a line feed in the directory', null, ['-copy_headers'], ['directory' => "$s->dir/no\nInstallation finished."], [],
            'no\\nInstallation finished. does not exist'],
        ['missing directory', fn () => remove_all($s->source), ['-copy_headers'], [], [], 'src does not exist'],
        ['empty directory text', null, ['-download'], ['directory' => ''], [], 'no directory was given'],
        ['download into a foreign directory', null, ['-download'], [], [], 'is not empty and is not a source checkout'],
        ['no Makefile', fn () => unlink("$s->source/Makefile"), ['-install'], [], [], 'there is no Makefile in ' . $s->source . '; is it the compiler source directory?'],
        ['only Makefile.fpc and no fpcmake', function () use ($s) { rename("$s->source/Makefile", "$s->source/Makefile.fpc"); unlink("$s->bin/fpcmake"); },
            ['-install'], [], [], 'has no generated Makefiles and fpcmake, which makes them, was not found; install the Debian package fp-utils'],
        ['no cross assembler', fn () => unlink("$s->bin/powerpc-linux-gnu-as"), ['-copy_headers', '-install'], [], [],
            'the cross assembler powerpc-linux-gnu-as was not found; install the Debian package binutils-powerpc-linux-gnu'],
        ['a cross assembler without its linker', fn () => unlink("$s->bin/powerpc-linux-gnu-ld"), ['-install'], [], [],
            'the cross linker powerpc-linux-gnu-ld was not found beside ' . $s->bin . '/powerpc-linux-gnu-as'],
        ['a cross linker only elsewhere on PATH', function () use ($s) {
            mkdir("$s->dir/elsewhere");
            rename("$s->bin/powerpc-linux-gnu-ld", "$s->dir/elsewhere/powerpc-linux-gnu-ld");
        }, ['-install'], [], ['PATH' => "$s->bin:$s->dir/elsewhere"],
            'the cross linker powerpc-linux-gnu-ld was not found beside ' . $s->bin . '/powerpc-linux-gnu-as'],
        ['no headers', fn () => remove_all("$s->source/headers"), ['-iphone', '-copy_headers'], [], [], 'headers were not found'],
        ['nothing to link to', null, ['-symbolic_link'], [], [], 'there is no compiler at'],
        ['a regular file where the link goes', fn () => write_file("$s->root/usr/local/bin/ppcppc", "mine\n"), ['-install', '-symbolic_link'], [], [],
            'exists and is not a symbolic link'],
        ['a file where a directory goes', fn () => write_file("$s->base/units", "file\n"), ['-iphone'], [], [], 'exists and is not a directory'],
        ['a folder of the user\'s where the headers go', fn () => write_file("$s->base/headers/mine.h", "mine\n"), ['-copy_headers'], [], [],
            "$s->base/headers is already there (a folder) and was not put there by Kiln; choose to replace existing files to replace it"],
        ['a compiler of the user\'s', fn () => write_file("$s->base/ppcppc", "mine\n", 0755), ['-install'], [], [],
            "$s->base/ppcppc is already there (a file) and was not put there by Kiln"],
        ['a compiler configuration of the user\'s', fn () => write_file("$s->root/usr/local/lib/fpc/etc/fpc.cfg", "-Fu/mine\n"),
            ['-install'], [], [], "fpc/etc/fpc.cfg is already there (a file) and was not put there by Kiln"],
        ['a link of the user\'s where the compiler is linked', fn () => symlink('/opt/mine/ppcppc', mkdir_for("$s->root/usr/local/bin/ppcppc")),
            ['-install', '-symbolic_link'], [], [], 'ppcppc is already there (a link to /opt/mine/ppcppc) and was not put there by Kiln'],
        ['a TMPDIR every user may change', fn () => chmod($s->tmp, 0777), ['-install'], [], [], 'can be changed by every user; set TMPDIR to a private folder'],
        ['removing combined with installing', null, ['-install', '-uninstall'], [], [], 'removing the compiler cannot be combined with installing'],
        ['no step', null, [], [], [], 'no step was chosen'],
        ['another target', null, ['-install'], ['compiler_target' => 'ppcarm'], [], 'unsupported compiler target "ppcarm"'],
    ];
    foreach ($rows as [$what, $setup, $options, $values, $env, $reason]) {
        remove_all($s->dir);
        $fresh = new Scratch(dirname($s->dir), basename($s->dir));
        if ($setup !== null) {
            $setup();
        }
        $before = [snapshot($fresh->root), snapshot($fresh->source)];
        try {
            $input = $values['input'] ?? PASSWORD_UTF8 . "\n";
            check_failed($fresh->run($fresh->args($options, $values), $env, null, $input), $reason);
            check_same([], $fresh->tools(), 'no tool runs');
            check_same($before, [snapshot($fresh->root), snapshot($fresh->source)], 'nothing changes');
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }
    $result = $s->run(['--pasword=' . PASSWORD_UTF8, ...$s->args(['-copy_headers'])]);
    check_failed($result, 'unknown argument "--pasword="');
};

$CASES['a tree of Makefile.fpc files gets its Makefiles from fpcmake'] = function (Scratch $s): void {
    rename("$s->source/Makefile", "$s->source/Makefile.fpc");
    write_file("$s->source/compiler/Makefile.fpc", "[target]\n");
    $before = snapshot($s->base);
    check_failed($s->run($s->args(['-install']), ['FAKE_FPCMAKE_STATUS' => '1']), 'fpcmake failed while generating the Makefiles (status 1)');
    check_same(['fpcmake'], $s->tools(), 'nothing is built after fpcmake fails');
    check_same($before, snapshot($s->base), 'and nothing is installed');

    remove_all("$s->source/Makefile");
    remove_all("$s->source/compiler/Makefile");
    $result = $s->run($s->args(['-install']));
    check_finished($result);
    [, $fpcmake, $crossall] = $s->calls();
    // With more than one processor, a process per directory, from the top down.
    $parallel = (int) trim((string) shell_exec('/usr/bin/nproc')) > 1;
    check_same(['fpcmake', $parallel ? ['-Tall', '-w', '-q', 'Makefile.fpc'] : ['-Tall', '-r', '-w', '-q']], [$fpcmake[0], $fpcmake[1]],
        'fpcmake writes every Makefile of the tree');
    check(is_file("$s->source/compiler/Makefile"), 'in the source directory, recursively');
    check_same(['make', 'crossall'], [$crossall[0], $crossall[1][2]], 'then the build starts');
    check(is_file("$s->base/ppcppc"), 'and the compiler is installed');

    check_finished($s->run($s->args(['-install'])));
    check(!in_array('fpcmake', array_slice($s->tools(), 6), true), 'Makefiles that are there are not made again');
};

$CASES['the cross binutils: the first prefix with an assembler, linked where the compiler looks'] = function (Scratch $s): void {
    foreach (['as', 'ld', 'ld.bfd'] as $tool) {
        rename("$s->bin/powerpc-linux-gnu-$tool", "$s->bin/powerpc-linux-$tool");
    }
    check_finished($s->run($s->args(['-install'])));
    check(in_array('BINUTILSPREFIX=powerpc-linux-', $s->calls()[0][1], true), 'the build uses the prefix that was found');
    check_same([], glob("$s->base/powerpc-*"), 'binutils that have the names the compiler asks for need no links');

    foreach (['as', 'ld', 'ld.bfd'] as $tool) {
        rename("$s->bin/powerpc-linux-$tool", "$s->bin/powerpc-linux-gnu-$tool");
    }
    write_file("$s->base/powerpc-linux-ld", "mine\n");
    check_failed($s->run($s->args(['-install'])), "$s->base/powerpc-linux-ld is already there (a file) and was not put there by Kiln");
    check(!in_array('make', array_slice($s->tools(), 2), true), 'found before the build');
    check_same("mine\n", file_get_contents("$s->base/powerpc-linux-ld"), 'a file of that name is never replaced');
};

$CASES['a new compiler that does not work fails the installation'] = function (Scratch $s): void {
    $rows = [
        // [what, extra env, setup, reason or null for success, line]
        ['the compiler fails', ['FAKE_COMPILER_STATUS' => '1'], null,
            "the new compiler could not build a test program (status 1)", '  Error: assembler not found'],
        ['the program prints something else', ['FAKE_CHECK_OUTPUT' => 'Kiln check: i386 42'], null,
            "the test program built by the new compiler did not print \"Kiln check: powerpc 42\" under qemu-ppc (status 0)", '  Kiln check: i386 42'],
        ['no emulator', [], fn () => unlink("$s->bin/qemu-ppc"), null,
            "  $s->base/ppcppc built a test program; qemu-ppc was not found, so it was not run."],
    ];
    foreach ($rows as [$what, $env, $setup, $reason, $line]) {
        try {
            if ($setup !== null) {
                $setup();
            }
            $before = [base_snapshot($s), snapshot("$s->root/usr/local/bin")];
            $result = $s->run($s->args(['-install', '-symbolic_link']), $env);
            $reason === null ? check_finished($result) : check_failed($result, $reason);
            if ($reason !== null) {
                check_same($before, [base_snapshot($s), snapshot("$s->root/usr/local/bin")], 'a failed check changes nothing outside the stage');
            }
            check(in_array($line, $result[1], true), "the log shows \"$line\"");
            check_same([], array_diff(scandir($s->tmp), ['.', '..']), 'the check leaves nothing behind');
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }
};

$CASES['verdicts and settings'] = function (Scratch $s): void {
    foreach (['is it the source directory?' => 'is it the source directory?', 'status 2' => 'status 2.',
        'it was left alone.' => 'it was left alone.', "trailing space \n" => 'trailing space.'] as $reason => $expected) {
        check_same($expected, Kiln\Install\verdict_reason($reason), 'verdict reason');
    }
    $saved = [getenv('KILN_INSTALL_ROOT'), getenv('KILN_INSTALL_SOURCE_REPOSITORY')];
    try {
        putenv('KILN_INSTALL_SOURCE_REPOSITORY=/elsewhere/source.git');
        putenv('KILN_INSTALL_ROOT');
        check_same(Kiln\Install\SOURCE_REPOSITORY, Kiln\Install\Settings::fromEnvironment()->repository, 'the repository is the real one outside tests');
        putenv("KILN_INSTALL_ROOT=$s->root");
        check_same('/elsewhere/source.git', Kiln\Install\Settings::fromEnvironment()->repository, 'and a test may point it elsewhere');
    } finally {
        putenv($saved[0] === false ? 'KILN_INSTALL_ROOT' : "KILN_INSTALL_ROOT=$saved[0]");
        putenv($saved[1] === false ? 'KILN_INSTALL_SOURCE_REPOSITORY' : "KILN_INSTALL_SOURCE_REPOSITORY=$saved[1]");
    }
    remove_all($s->source);
    check_finished($s->run($s->args(['-download']), ['KILN_INSTALL_SOURCE_REPOSITORY' => "$s->dir/local.git"]));
    check_same(['clone', '--', "$s->dir/local.git", $s->source], $s->calls()[0][1], 'a test clones from its own repository');
};

$CASES['Mac OS Roman table matches the platform codec'] = function (Scratch $s): void {
    $table = macroman_table();
    check_same(range(0, 255), array_keys($table), 'the table covers every byte');
    check_same(range(0, 127), array_slice($table, 0, 128), 'ASCII maps to itself');
    $codec = shell_exec("/usr/bin/python3 -c 'print(\" \".join(\"%X\" % ord(bytes([b]).decode(\"mac_roman\")) for b in range(256)))'");
    check(is_string($codec), '/usr/bin/python3 gives its table');
    check_same(array_map(fn ($cp) => sprintf('%X', $cp), $table), explode(' ', trim($codec)), 'the table equals the mac_roman codec');
    check_same(0x20AC, $table[0xDB], 'the current mapping has the euro sign');

    $printed = shell_exec(escapeshellarg(PHP_BINARY) . ' ' . escapeshellarg(__DIR__ . '/print_macroman.php'));
    $expected = implode('', array_map(fn ($cp) => sprintf("%04X\n", $cp), array_slice($table, 128)));
    check_same($expected, $printed, 'print_macroman prints the upper half');
};

$CASES['a directory named in Mac OS Roman'] = function (Scratch $s): void {
    $utf8 = "$s->dir/Caf\u{E9} \u{20AC}\u{F8FF}";
    $s->makeSource($utf8);
    check_finished($s->run($s->args(["-copy_headers", "-install"], ["directory" => "$s->dir/Caf\x8E \xDB\xF0"])));
    check_same('-C', $s->calls()[0][1][0], 'make changes directory');
    check_same($utf8, $s->calls()[0][1][1], 'into the decoded directory');
    check(is_file("$s->base/headers/sub/more.inc"), 'the headers come from it');
};

$CASES['a directory with spaces, quotes and shell syntax'] = function (Scratch $s): void {
    $odd = "$s->dir/src with \"double\" and 'single' quotes; \$(touch pwned) `touch pwned` \\ -x";
    $s->makeSource($odd);
    check_finished($s->run($s->args(['-install', '-copy_headers', '-iphone'], ['directory' => $odd])));
    check_same($odd, $s->calls()[0][1][1], 'make gets the directory as one argument');
    check(is_file("$s->base/headers/fpc.h") && is_file("$s->base/units/iphone/iPhoneAll.ppu"), 'the copies come from it');
    check(!file_exists("$s->dir/pwned") && !file_exists("$s->source/pwned"), 'nothing in the name is run');
    remove_all($odd);
    check_finished($s->run($s->args(['-download'], ['directory' => $odd])));
    $git = array_values(array_filter($s->calls(), fn ($c) => $c[0] === 'git'));
    check_same(['clone', '--', Kiln\Install\SOURCE_REPOSITORY, $odd], $git[0][1] ?? null, 'git clones into it as one argument');
};

$CASES['the link replaces links Kiln made, and others only when asked'] = function (Scratch $s): void {
    $link = "$s->root/usr/local/bin/ppcppc";
    check_finished($s->run($s->args(['-install'])));
    foreach (['older link' => "$s->root/usr/local/lib/fpc/2.2.4/ppcppc", 'dangling link' => "$s->dir/nowhere"] as $what => $old) {
        remove_all(dirname($link));
        mkdir(dirname($link), 0755, true);
        symlink($old, $link);
        check_failed($s->run($s->args(['-symbolic_link'])), "$link is already there (a link to $old) and was not put there by Kiln");
        check_same($old, readlink($link), "the $what is left alone");
        check_finished($s->run($s->args(['-symbolic_link', '-replace_existing'])));
        check_same("$s->base/ppcppc", readlink($link), "the $what is replaced when asked");
        check_finished($s->run($s->args(['-symbolic_link'])));
        check_same("$s->base/ppcppc", readlink($link), 'the link Kiln made is made again without asking');
        check_same([], partials_below(dirname($link)), 'nothing is left beside it');
    }
};

// What a copy made as root must never touch: a file and a private folder outside the base.
// Returns their snapshots, for check_outside_unchanged.
function make_outside(Scratch $s): array
{
    write_file("$s->dir/outside/victim", "victim\n");
    write_file("$s->dir/private/secret.h", "secret\n", 0600);
    chmod("$s->dir/private", 0700);
    return [snapshot("$s->dir/outside"), snapshot("$s->dir/private")];
}

function check_outside_unchanged(Scratch $s, array $before, string $what): void
{
    check_same($before, [snapshot("$s->dir/outside"), snapshot("$s->dir/private")], "$what: nothing outside the base installation changes");
    foreach (array_keys(snapshot($s->root)) as $path) {
        check(!str_contains($path, 'secret') && !str_contains($path, 'victim'), "$what: nothing private is copied in: $path");
    }
}

$CASES['the privileged copy follows no symbolic link'] = function (Scratch $s): void {
    $asUser = ['KILN_INSTALL_AS_UNPRIVILEGED' => '1'];
    $rows = [
        // [what, setup, options, extra env, reason, whether the helper itself refuses]
        ['a link in the source to a file outside', fn () => symlink("$s->dir/outside/victim", "$s->source/headers/evil.h"),
            ['-copy_headers'], [], 'outside the folder being copied', false],
        ['a link in the source to a folder outside', fn () => symlink("$s->dir/outside", "$s->source/headers/sub/out"),
            ['-copy_headers'], [], 'outside the folder being copied', false],
        ['a link in the source that climbs out of it', fn () => symlink('../../Makefile', "$s->source/headers/sub/up"),
            ['-copy_headers'], [], 'outside the folder being copied', false],
        ['a source folder that is a link to a private folder', function () use ($s) {
            remove_all("$s->source/headers");
            symlink("$s->dir/private", "$s->source/headers");
        }, ['-copy_headers'], [], 'is a symbolic link', false],
        ['a link in the staged tree', null, ['-install'], ['FAKE_MAKE_STAGE_LINK' => "$s->dir/outside"], 'outside the folder being copied', false],
        ['a link in the base installation left by an earlier copy', fn () => symlink("$s->dir/outside", "$s->base/headers"),
            ['-copy_headers'], [], 'headers is already there (a link to ' . $s->dir . '/outside) and was not put there by Kiln', false],
        ['a link among the base installation\'s folders', fn () => symlink("$s->dir/outside", "$s->base/units"),
            ['-iphone'], [], "$s->base/units exists and is not a directory", false],
    ];
    foreach ($rows as [$what, $setup, $options, $env, $reason, $byHelper]) {
        remove_all($s->dir);
        $fresh = new Scratch(dirname($s->dir), basename($s->dir));
        $outside = make_outside($fresh);
        if ($setup !== null) {
            $setup();
        }
        $base = snapshot($fresh->base);
        try {
            check_failed($fresh->run($fresh->args($options), $env + $asUser), $reason);
            check_same($byHelper, in_array('land', array_column(helper_calls($fresh), 0), true), 'the refusal comes from the helper');
            check_same($base, base_snapshot($fresh), 'the base installation is unchanged');
            check_same([], partials_below($fresh->base), 'nothing is left beside it');
            check_outside_unchanged($fresh, $outside, $what);
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }
};

$CASES['links inside a copied folder are copied as links'] = function (Scratch $s): void {
    symlink('fpc.h', "$s->source/headers/alias.h");
    symlink('../fpc.h', "$s->source/headers/sub/up.h");
    symlink('./sub/more.inc', "$s->source/headers/more.inc");
    check_finished($s->run($s->args(['-copy_headers']), ['KILN_INSTALL_AS_UNPRIVILEGED' => '1']));
    check_same(['sudo', 'sudo'], $s->tools(), 'through the helper: the password check, then the copy');
    $copied = snapshot("$s->base/headers");
    check_same('link fpc.h', $copied['/alias.h'] ?? null, 'a link to a neighbour');
    check_same('link ../fpc.h', $copied['/sub/up.h'] ?? null, 'a link up to the top of the folder');
    check_same('link ./sub/more.inc', $copied['/more.inc'] ?? null, 'a link down into it');
    check_same("more\n", file_get_contents("$s->base/headers/more.inc"), 'which leads where it did');
};

$CASES['a source folder swapped for a link during the copy is refused'] = function (Scratch $s): void {
    $outside = make_outside($s);
    // Copied first, slowly, so the swap lands while the helper works.
    write_file("$s->source/headers/a-big.h", str_repeat('x', 2 << 20));
    $swapped = false;
    $result = $s->run($s->args(['-copy_headers']), ['KILN_INSTALL_AS_UNPRIVILEGED' => '1', 'KILN_INSTALL_COPY_DELAY_MS' => '40'],
        function () use ($s, &$swapped): void {
            for ($i = 0; $i < 2000 && !$swapped; $i++) {
                if (partials_below($s->base) !== []) {
                    remove_all("$s->source/headers/sub");
                    $swapped = symlink("$s->dir/private", "$s->source/headers/sub");
                }
                usleep(10000);
            }
        });
    check($swapped, 'the folder was swapped in the middle of the copy');
    check_failed($result, "the link $s->source/headers/sub points to $s->dir/private, outside the folder being copied");
    check(!file_exists("$s->base/headers"), 'nothing is copied from behind the link');
    check_same([], partials_below($s->base), 'and the half-made copy is gone');
    check_outside_unchanged($s, $outside, 'swapped');
};

$CASES['the helper changes nothing outside a base installation and the compiler link'] = function (Scratch $s): void {
    $outside = make_outside($s);
    $headers = "$s->source/headers";
    $rows = [
        ['copy', $headers, "$s->dir/outside"],
        ['copy', $headers, "$s->root/etc"],
        ['copy', $headers, "$s->root/usr/local/lib/fpc"],
        ['copy', $headers, "$s->root/usr/local/lib/fpc/"],
        ['copy', $headers, "$s->base/../../../../../outside"],
        ['copy', $headers, "$s->base/./headers"],
        ['copy', $headers, "$s->root/usr/local/lib/fpc/2.4.0\n"],
        ['copy', $headers, 'usr/local/lib/fpc/' . VERSION . '/headers'],
        ['link', "$s->base/ppcppc", "$s->root/usr/local/bin/ppcsparc"],
        ['link', "$s->base/ppcppc", "$s->root/usr/local/bin"],
        ['link', "$s->dir/outside", $s->base],
    ];
    $root = snapshot($s->root);
    foreach ($rows as [$kind, $from, $to]) {
        [$status, $lines] = $s->run(['land', $s->base, 'headers', $kind === 'copy' ? 'tree' : $kind, $from, $to], [], null, '', Kiln\Install\HELPER_SCRIPT);
        check_same(1, $status, "the helper refuses $kind to " . json_encode($to));
        check_same('error: the helper may not change ' . addcslashes($to, "\0..\37"), implode("\n", array_slice($lines, 1)), "it says so for " . json_encode($to));
        check_same($root, snapshot($s->root), "nothing changes for " . json_encode($to));
    }
    symlink("$s->dir/outside", "$s->base/units");
    [$status, $lines] = $s->run(['land', $s->base, 'iphone', 'tree', $headers, "$s->base/units/iphone"], [], null, '', Kiln\Install\HELPER_SCRIPT);
    check_same([1, "error: $s->base/units is a symbolic link, which the helper does not follow"], [$status, $lines[1] ?? ''], 'the helper follows no link on the way');
    unlink("$s->base/units");
    check_outside_unchanged($s, $outside, 'refused');
    [$status] = $s->run(['land', $s->base, 'headers', 'tree', $headers, "$s->base/headers"], [], null, '', Kiln\Install\HELPER_SCRIPT);
    check_same(0, $status, 'a copy into the base installation is made');
    check(is_file("$s->base/headers/sub/more.inc"), 'with what it holds');
};

// Starts a slow copy of a large header over an older one, signals the group mid-copy and
// checks that only complete files are left.
$cancel = function (Scratch $s, array $signals, bool $privileged): array {
    write_file("$s->source/headers/big.h", str_repeat("x", 4 << 20));
    check_finished($s->run($s->args(['-copy_headers'])));
    write_file("$s->source/headers/big.h", str_repeat("x", 4 << 20));
    write_file("$s->base/headers/big.h", "old\n");
    // As Kiln put it there, so that the next copy may replace it.
    check_finished($s->run($s->args(['-copy_headers', '-replace_existing'])));
    write_file("$s->source/headers/big.h", str_repeat("y", 4 << 20));
    $old = file_get_contents("$s->base/headers/big.h");
    $env = ['KILN_INSTALL_COPY_DELAY_MS' => '40'] + ($privileged ? ['KILN_INSTALL_AS_UNPRIVILEGED' => '1'] : []);
    $saw = false;
    $result = $s->run($s->args(['-copy_headers']), $env, function (int $pgid) use ($s, $signals, &$saw): void {
        for ($i = 0; $i < 2000 && !$saw; $i++) {
            $saw = partials_below($s->base) !== [];
            usleep(10000);
        }
        foreach ($signals as $signal) {
            posix_kill(-$pgid, $signal);
        }
    });
    check($saw, 'the copy was caught in the middle');
    check_same($old, file_get_contents("$s->base/headers/big.h"), 'the older file is intact');
    check_same([], array_filter(array_keys(base_snapshot($s)), fn ($p) => !str_contains($p, 'headers') && $p !== '/ppc386' && !str_starts_with(basename($p), '.kiln-')), 'nothing else appears');
    return $result;
};

$CASES['cancel mid-copy leaves no partial file'] = function (Scratch $s) use ($cancel): void {
    foreach (['as the user' => false, 'through sudo' => true] as $what => $privileged) {
        remove_all("$s->base/headers");
        try {
            check_failed($cancel($s, [SIGABRT, SIGSEGV], $privileged), 'cancelled');
        } catch (CheckFailed $e) {
            throw new CheckFailed("cancelled $what: " . $e->getMessage());
        }
        check_same([], partials_below($s->base), "no partial file when cancelled $what");
    }
};

$CASES['a killed copy is cleaned up by the next run'] = function (Scratch $s) use ($cancel): void {
    $cancel($s, [SIGKILL], false);
    check(partials_below($s->base) !== [], 'a kill leaves the partial copy under its temporary name');
    check(is_file("$s->base/.kiln/journal.json"), 'with the journal that names it');
    $result = $s->run($s->args(['-copy_headers']));
    check_finished($result);
    check(in_array("  Undoing the interrupted installation headers in $s->base.", $result[1], true), 'the next run undoes it first');
    check_same([], partials_below($s->base), 'the next run sweeps it');
    check_same(4 << 20, filesize("$s->base/headers/big.h"), 'and completes the copy');
};

$CASES['a first installation interrupted leaves none of the folders it made, and what a removal left is swept'] = function (Scratch $s): void {
    $args = $s->args(['-install']);
    $before = [snapshot($s->base), snapshot("$s->root/usr/local")];
    foreach (['prepared-2', 'applied-1', 'applied-5'] as $point) {
        try {
            $result = $s->run($args, ['KILN_HELPER_STOP_AT' => $point]);
            check_same(1, $result[0], 'the run fails when its helper is killed');
            $probe = $s->run(['probe', $s->base], [], null, '', Kiln\Install\HELPER_SCRIPT);
            check_same(0, $probe[0], 'the next helper call recovers: ' . implode(' | ', $probe[1]));
            // The folders the transaction made held what it had written: they go with it.
            check_same($before, [snapshot($s->base), snapshot("$s->root/usr/local")], 'the base is as it was');
        } catch (CheckFailed $e) {
            throw new CheckFailed("$point: " . $e->getMessage());
        }
    }
    // A removal cut short leaves its folder at the base's top; the next call takes it away.
    write_file("$s->base/.kiln-old-trash-0123456789abcdef/units/x.ppu", 'left');
    $probe = $s->run(['probe', $s->base], [], null, '', Kiln\Install\HELPER_SCRIPT);
    check_same(0, $probe[0], 'the probe succeeds');
    check(!file_exists("$s->base/.kiln-old-trash-0123456789abcdef"), 'and the left-over removal is done');
};

$CASES['an installation interrupted at any point leaves the old state or the new one'] = function (Scratch $s): void {
    $args = $s->args(['-install', '-symbolic_link']);
    check_finished($s->run($args));
    $before = [snapshot($s->base), snapshot("$s->root/usr/local/bin")];
    // The next build gives a different compiler and units, so the two states differ.
    $env = ['FAKE_CHECK_OUTPUT' => 'Kiln check: powerpc 42'];
    write_file("$s->dir/fake-compiler", file_get_contents("$s->dir/fake-compiler") . "\n# new\n", 0755);
    $points = ['prepared-0', 'prepared-2', 'prepared-5', 'applied-0', 'applied-1', 'applied-2', 'applied-5', 'committed'];
    $after = null;
    foreach ($points as $point) {
        try {
            $result = $s->run(array_map(fn ($a) => $a === '-symbolic_link' ? '-install' : $a, $args), $env + ['KILN_HELPER_STOP_AT' => $point]);
            check_same(1, $result[0], 'the run fails when its helper is killed');
            $state = [snapshot($s->base), snapshot("$s->root/usr/local/bin")];
            // What a killed helper leaves is the journal and the names beside the final
            // places; the next call on the base resolves them before anything else.
            $probe = $s->run(['probe', $s->base], [], null, '', Kiln\Install\HELPER_SCRIPT);
            check_same(0, $probe[0], 'the next helper call recovers: ' . implode(' | ', $probe[1]));
            $state = [snapshot($s->base), snapshot("$s->root/usr/local/bin")];
            $isOld = $state === $before;
            if (!$isOld) {
                check_finished($s->run(array_map(fn ($a) => $a === '-symbolic_link' ? '-install' : $a, $args), $env));
                $after ??= [snapshot($s->base), snapshot("$s->root/usr/local/bin")];
                check_same($after, $state, 'not the old state, so exactly the new one');
            }
            check_same($point === 'committed' ? false : true, $isOld, 'before the commit the old state comes back, after it the new one');
            check_same([], partials_below($s->base), 'nothing is left beside the final places');
            check_finished($s->run($args));
            // Back to the old compiler for the next point.
            remove_all($s->base);
            mkdir($s->base, 0755, true);
            write_file("$s->base/ppc386", "#!/bin/sh\n", 0755);
            remove_all("$s->root/usr/local/bin");
            $saved = file_get_contents("$s->dir/fake-compiler");
            write_file("$s->dir/fake-compiler", str_replace("\n# new\n", '', $saved), 0755);
            check_finished($s->run($args));
            $before = [snapshot($s->base), snapshot("$s->root/usr/local/bin")];
            write_file("$s->dir/fake-compiler", $saved, 0755);
        } catch (CheckFailed $e) {
            throw new CheckFailed("$point: " . $e->getMessage());
        }
    }
};

$CASES['remove puts the base back as it was, and what was replaced with it'] = function (Scratch $s): void {
    write_file("$s->base/headers/mine.h", "mine\n");
    $before = [snapshot("$s->root/usr/local/lib/fpc"), snapshot("$s->root/usr/local/bin")];
    check_finished($s->run($s->args(['-install', '-symbolic_link', '-copy_headers', '-replace_existing'])));
    check(!file_exists("$s->base/headers/mine.h"), 'the headers replace the folder that was there');
    check_finished($s->run($s->args(['-uninstall'])));
    check(is_file("$s->base/headers/fpc.h"), 'the headers are their own installation, kept');
    check(!file_exists("$s->base/ppcppc") && !is_link("$s->root/usr/local/bin/ppcppc"), 'the compiler and its link are gone');
    $result = $s->run($s->args(['-uninstall']));
    check_failed($result, 'nothing of powerpc-linux was installed into');
    // The headers' own record removes them and brings the user's folder back.
    $h = $s->run(['uninstall', $s->base, 'headers'], [], null, '', Kiln\Install\HELPER_SCRIPT);
    check_same(0, $h[0], 'the headers are removed: ' . implode(' | ', $h[1]));
    check_same($before, [snapshot("$s->root/usr/local/lib/fpc"), snapshot("$s->root/usr/local/bin")], 'byte for byte as before, Kiln\'s records gone too');

    // Two bases share the compilers' configuration: removing from one keeps it for the other.
    $other = "$s->root/usr/local/lib/fpc/2.5.0";
    write_file("$other/ppc386", "#!/bin/sh\n", 0755);
    check_finished($s->run($s->args(['-install'])));
    check_finished($s->run($s->args(['-install'], ['base_version' => '2.5.0'])));
    check_finished($s->run($s->args(['-uninstall'])));
    check(is_file("$s->root/usr/local/lib/fpc/etc/fpc.cfg"), 'the other base still has its configuration');
    check_finished($s->run($s->args(['-uninstall'], ['base_version' => '2.5.0'])));
    check(!file_exists("$s->root/usr/local/lib/fpc/etc/fpc.cfg"), 'the last removal takes it');

    check_finished($s->run($s->args(['-install'])));
    write_file("$s->base/units/powerpc-linux/rtl/system.ppu", "changed by the user\n");
    $result = $s->run($s->args(['-uninstall']));
    check_finished($result);
    check(in_array("  Left $s->base/units/powerpc-linux in place: it was changed after Kiln installed it.", $result[1], true), 'a changed folder is named');
    check_same("changed by the user\n", file_get_contents("$s->base/units/powerpc-linux/rtl/system.ppu"), 'and left alone');
    check(!file_exists("$s->base/ppcppc"), 'what is unchanged goes');
};

$CASES['a cancel while the helper is quiet is answered at once, and undoes its work'] = function (Scratch $s): void {
    $before = snapshot($s->base);
    $took = null;
    $result = $s->run($s->args(['-copy_headers']), ['KILN_HELPER_PAUSE_AT' => 'file-1'], function (int $pid) use ($s, &$took): void {
        for ($i = 0; $i < 500 && partials_below($s->base) === []; $i++) {
            usleep(10000);
        }
        usleep(200000);
        $start = microtime(true);
        // The script alone, as a hung-up terminal signals it.
        posix_kill($pid, SIGHUP);
        for ($i = 0; $i < 1000 && !str_contains((string) @file_get_contents("/proc/$pid/stat"), ') Z'); $i++) {
            usleep(10000);
        }
        $took = microtime(true) - $start;
    });
    check_failed($result, 'cancelled');
    check($took !== null && $took < 5, 'the script ends within seconds, not when the helper next speaks: ' . var_export($took, true));
    check_same($before, snapshot($s->base), 'the helper put everything back, its records too');
};

$CASES['link texts are held to the base\'s compiler and to real cross tools'] = function (Scratch $s): void {
    write_file("$s->base/ppcppc", "compiler\n", 0755);
    $link = "$s->root/usr/local/bin/ppcppc";
    $rows = [
        // [link text, where, what the helper says]
        ['/x', $link, "$link may only point to $s->base/ppcppc"],
        ["$s->root/usr/local/lib/fpc/9.9/ppcppc", $link, "$link may only point to $s->base/ppcppc"],
        ["$s->dir/outside/victim", "$s->base/powerpc-linux-as", "$s->base/powerpc-linux-as may only be a link to a cross tool"],
        ["$s->bin/powerpc-linux-gnu-ld", "$s->base/powerpc-linux-as", "$s->base/powerpc-linux-as may only be a link to a cross tool"],
        ["$s->dir/nowhere/powerpc-linux-gnu-as", "$s->base/powerpc-linux-as", "may only be a link to a cross tool; $s->dir/nowhere/powerpc-linux-gnu-as is not one"],
    ];
    make_outside($s);
    $before = snapshot($s->root);
    foreach ($rows as [$text, $at, $said]) {
        [$status, $lines] = $s->run(['land', $s->base, 'powerpc-linux', 'link', $text, $at], [], null, '', Kiln\Install\HELPER_SCRIPT);
        check_same(1, $status, "refused: $text at $at");
        check(str_contains($lines[1] ?? '', $said), "it says \"$said\": " . implode(' | ', $lines));
        check_same($before, snapshot($s->root), "nothing changes for $text");
    }
    [$status] = $s->run(['land', $s->base, 'powerpc-linux', 'link', "$s->bin/powerpc-linux-gnu-as", "$s->base/powerpc-linux-as",
        'link', "$s->base/ppcppc", $link], [], null, '', Kiln\Install\HELPER_SCRIPT);
    check_same(0, $status, 'the real ones are made');
};

$CASES['root reads only what the user may, from places no other user can change'] = function (Scratch $s): void {
    if (posix_geteuid() !== 0) {
        echo "  (not checked: reading with another user's credentials needs this suite to run as root)\n";
        return;
    }
    // Root working for the user nobody, as sudo would start it, on paths nobody can reach.
    $user = posix_getpwnam('nobody');
    $top = sys_get_temp_dir() . '/kiln-as-user-' . getmypid();
    remove_all($top);
    mkdir("$top/root/usr/local/lib/fpc/" . VERSION, 0755, true);
    chmod($top, 0755);
    $base = "$top/root/usr/local/lib/fpc/" . VERSION;
    $c = new Kiln\Helper\Context();
    $c->root = "$top/root";
    $c->uid = $user['uid'];
    $c->gid = $user['gid'];
    $c->userName = 'nobody';
    $land = function (string $from, string $to) use ($c, $base): ?string {
        $tx = new Kiln\Helper\Transaction($c, $base);
        $tx->begin();
        try {
            $tx->land('headers', [['tree', $from, $to]], false);
            return null;
        } catch (Kiln\Helper\Failure $failure) {
            return $failure->getMessage();
        } finally {
            $tx->end();
        }
    };
    try {
        $rows = [
            // [what, set-up, reason]
            ['a folder only root may read', function (string $src) { chmod($src, 0700); }, 'could not read'],
            ['a file only root may read', function (string $src) { chmod("$src/secret.h", 0600); }, 'could not read'],
            ['a folder of another user', function (string $src) { chown($src, 12345); }, 'belongs to another user'],
            ['below a folder every user may change', function (string $src) { chmod(dirname($src), 0777); }, 'can be changed by other users'],
        ];
        foreach ($rows as [$what, $setup, $reason]) {
            remove_all("$top/src");
            write_file("$top/src/headers/secret.h", "secret\n");
            chmod("$top/src", 0755);
            chmod("$top/src/headers", 0755);
            $setup("$top/src/headers");
            $said = $land("$top/src/headers", "$base/headers");
            check($said !== null && str_contains($said, $reason), "$what is refused ($reason): " . var_export($said, true));
            check_same(['/.kiln'], array_keys(snapshot($base)) === [] ? ['/.kiln'] : array_keys(array_filter(snapshot($base), fn ($p) => !str_starts_with($p, '/.kiln/'), ARRAY_FILTER_USE_KEY)), "$what: nothing is copied");
        }
        // What the user may read is copied, never wider than it was.
        remove_all("$top/src");
        write_file("$top/src/headers/private.h", "mine\n", 0600);
        chown("$top/src/headers/private.h", $user['uid']);
        chmod("$top/src", 0755);
        chmod("$top/src/headers", 0700);
        chown("$top/src/headers", $user['uid']);
        check_same(null, $land("$top/src/headers", "$base/headers"), 'the user\'s own files are copied');
        check_same([0700, 0600], [fileperms("$base/headers") & 0777, fileperms("$base/headers/private.h") & 0777], 'with modes no wider than the source\'s');
    } finally {
        remove_all($top);
    }
};

$CASES['the check also builds through the fpc driver, as users call the compiler'] = function (Scratch $s): void {
    // A driver that, like the real one, runs the compiler it finds where -Xp says.
    write_fake("$s->bin/fpc", FAKE_PROLOGUE . <<<'SH'
for a in "$@"; do
    case "$a" in -Xp*) dir=${a#-Xp} ;; -Ppowerpc) cpu=ppc ;; esac
done
[ -x "$dir/ppc$cpu" ] || { echo "Error: ppc$cpu can't be executed"; exit 1; }
[ "${FAKE_FPC_STATUS:-0}" = 0 ] || exit "$FAKE_FPC_STATUS"
shift 2
exec "$dir/ppc$cpu" "$@"
SH, "$s->dir/fakes");
    $result = $s->run($s->args(['-install']));
    check_finished($result);
    $fpc = array_values(array_filter($s->calls(), fn ($c) => $c[0] === 'fpc'));
    check_same(1, count($fpc), 'the driver is tried once');
    check_same(['-Xp' . $s->base, '-Ppowerpc', '-Tlinux'], array_slice($fpc[0][1], 0, 3), 'for the target, pointed at the base');
    check(in_array("  $s->bin/fpc -Ppowerpc built a test program, which ran under qemu-ppc.", $result[1], true), 'and says so');
    check_same('qemu-ppc', $s->tools()[count($s->tools()) - 1], 'what it built runs');

    $result = $s->run($s->args(['-install']), ['FAKE_FPC_STATUS' => '1']);
    check_failed($result, "$s->bin/fpc -Ppowerpc could not build a test program (status 1)");
};

/** The installations the base's manifest records, by name. */
function manifest_names(Scratch $s): array
{
    $manifest = json_decode((string) @file_get_contents("$s->base/.kiln/manifest.json"), true);
    return is_array($manifest) ? array_keys($manifest) : [];
}

/** Fake binutils and emulator for a target of the table, as Debian's packages have them. */
function add_target_tools(Scratch $s, string $name, bool $emulator = true): void
{
    $target = Kiln\Install\targets()[$name];
    foreach ($target->binutilsPrefixes === [] ? [] : ['as', 'ld', 'ld.bfd'] as $tool) {
        write_fake("$s->bin/{$target->binutilsPrefixes[0]}$tool", FAKE_BINUTIL, "$s->dir/fakes");
    }
    if ($emulator && $target->emulator !== []) {
        write_fake("$s->bin/{$target->emulator[0]}", FAKE_QEMU, "$s->dir/fakes");
    }
}

$CASES['the targets: each its command line, build, check and transaction'] = function (Scratch $s): void {
    $cores = (int) trim((string) shell_exec('/usr/bin/nproc'));
    $host = array_values(array_filter(Kiln\Install\targets(), fn ($t) => $t->onHostCpu()))[0] ?? null;
    $rows = [
        // [what, targets, options, setup, env, expected make variables by target (null: fails), reason or line]
        ['aarch64 Linux', ['aarch64-linux'], ['-install', '-symbolic_link'], fn (Scratch $f) => add_target_tools($f, 'aarch64-linux'), [],
            ['aarch64-linux' => ['CPU_TARGET=aarch64', 'OS_TARGET=linux', 'BINUTILSPREFIX=aarch64-linux-gnu-', 'FPC=%base/ppc386', "FPMAKEOPT=-T $cores"]],
            '  %base/ppca64 built a test program, which ran under qemu-aarch64.'],
        ['hard-float ARM', ['arm-linux'], ['-install'], fn (Scratch $f) => add_target_tools($f, 'arm-linux'), [],
            ['arm-linux' => ['CPU_TARGET=arm', 'OS_TARGET=linux', 'BINUTILSPREFIX=arm-linux-gnueabihf-', 'FPC=%base/ppc386', "FPMAKEOPT=-T $cores",
                'OPT=-dFPC_ARMHF', 'CROSSOPT=-CpARMV7A -CfVFPV3 -Aas']],
            '  %base/ppcarm built a test program, which ran under qemu-arm.'],
        ['a soft-float ARM program', ['arm-linux'], ['-install'], fn (Scratch $f) => add_target_tools($f, 'arm-linux'),
            ['FAKE_PROGRAM_HEADER' => 'arm-linux-soft'], null,
            'the test program built by the new compiler is not one for arm-linux: its ELF header does not say hard-float ABI (arm-linux)'],
        ['a program for another processor', ['aarch64-linux'], ['-install'], fn (Scratch $f) => add_target_tools($f, 'aarch64-linux'),
            ['FAKE_PROGRAM_HEADER' => 'powerpc-linux'], null, 'is not one for aarch64-linux: it is an ELF program for machine 20'],
        ['no emulator', ['m68k-linux'], ['-install'], fn (Scratch $f) => add_target_tools($f, 'm68k-linux', false), [],
            ['m68k-linux' => ['CPU_TARGET=m68k', 'OS_TARGET=linux', 'BINUTILSPREFIX=m68k-linux-gnu-', 'FPC=%base/ppc386', "FPMAKEOPT=-T $cores"]],
            '  %base/ppc68k built a test program; qemu-m68k was not found, so it was not run.'],
        ['no binutils', ['powerpc64-linux'], ['-install'], null, [], null,
            'the cross assembler powerpc64-linux-gnu-as was not found; install the Debian package binutils-powerpc64-linux-gnu (for powerpc64-linux)'],
        ['an unknown target', ['mipsel-linux'], ['-install'], null, [], null, 'unknown target "mipsel-linux" (supported: '
            . implode(', ', array_keys(Kiln\Install\targets())) . ')'],
        ['the compiler that builds', ['i386-linux'], ['-install'], fn (Scratch $f) => add_target_tools($f, 'i386-linux'), [], null,
            'the plan would replace %base/ppc386, the compiler this machine builds with; Kiln never replaces it'],
        ['a failure in the second target', ['powerpc-linux', 'aarch64-linux'], ['-install'], fn (Scratch $f) => add_target_tools($f, 'aarch64-linux'),
            ['FAKE_MAKE_FAIL_CPU' => 'aarch64'], null,
            'make failed while building the compiler (status 2) (aarch64-linux; powerpc-linux, built beside it, is installed)'],
    ];
    if ($host !== null) {
        // The host's compiler builds for the target: only its units are installed.
        $rows[] = ['the host\'s processor', [$host->name], ['-install', '-symbolic_link'], function (Scratch $f) use ($host) {
            write_file("$f->base/$host->compiler", file_get_contents("$f->dir/fake-compiler"), 0755);
            add_target_tools($f, $host->name);
        }, [], [$host->name => ["CPU_TARGET=$host->cpu", "OS_TARGET=$host->os", "FPC=%base/$host->compiler", "FPMAKEOPT=-T $cores",
            ...$host->buildVariables]], $host->emulator === [] ? null : "  %base/$host->compiler built a test program, which ran under {$host->emulator[0]}."];
    }
    foreach ($rows as [$what, $targets, $options, $setup, $env, $vars, $expected]) {
        remove_all($s->dir);
        $f = new Scratch(dirname($s->dir), basename($s->dir));
        if ($setup !== null) {
            $setup($f);
        }
        $expected = str_replace('%base', $f->base, (string) $expected);
        $before = snapshot($f->root);
        try {
            $result = $f->run([...$f->args($options), ...array_map(fn ($t) => "--target=$t", $targets)], $env);
            if ($vars === null) {
                check_failed($result, $expected);
                $installed = str_contains($what, 'second') ? ['powerpc-linux'] : [];
                check_same($installed, manifest_names($f), 'what failed is not installed; what was installed before it stays');
                if ($installed === []) {
                    check_same($before, snapshot($f->root), 'nothing changes');
                }
                continue;
            }
            check_finished($result);
            if ($expected !== '') {
                check(in_array($expected, $result[1], true), "the check says what it did: $expected");
            }
            $crossall = array_values(array_filter($f->calls(), fn ($c) => $c[0] === 'make' && in_array('crossall', $c[1], true)));
            check_same(array_values(array_map(fn ($v) => array_map(fn ($x) => str_replace('%base', $f->base, $x), $v), $vars)),
                array_map(fn ($c) => array_slice($c[1], 3), $crossall), 'make builds each target with its variables');
            check_same(array_keys($vars), manifest_names($f), 'each target is its own installation');
            foreach (array_keys($vars) as $name) {
                $target = Kiln\Install\targets()[$name];
                check(is_file("$f->base/units/$name/rtl/system.ppu"), "the units of $name are installed");
                if ($target->onHostCpu()) {
                    check_same(file_get_contents("$f->dir/fake-compiler"), file_get_contents("$f->base/$target->compiler"), 'the host\'s compiler is left as it was');
                    check(!is_link("$f->root/usr/local/bin/$target->compiler"), 'and is not linked');
                } else {
                    check(is_file("$f->base/$target->compiler"), "$name's compiler is installed as $target->compiler");
                }
                if (in_array('-symbolic_link', $options, true) && !$target->onHostCpu()) {
                    check_same("$f->base/$target->compiler", @readlink("$f->root/usr/local/bin/$target->compiler"), 'its link points at it');
                }
                foreach ($target->programOptions as $option) {
                    $staged = array_values(array_filter($f->calls(), fn ($c) => $c[0] === $target->compiler && in_array('-n', $c[1], true)));
                    check(in_array($option, $staged[0][1] ?? [], true), "the staged check builds with $option");
                }
                if ($target->programOptions !== []) {
                    check(str_contains((string) file_get_contents("$f->root/usr/local/lib/fpc/etc/fpc.cfg"), '#ifdef CPU'
                        . strtoupper($target->cpu) . "\n" . implode("\n", $target->programOptions) . "\n#endif\n"),
                        'and every program of the target gets its options');
                }
                foreach ($target->emulator === [] ? [] : [$target->emulator[0]] as $emulator) {
                    foreach (array_filter($f->calls(), fn ($c) => $c[0] === $emulator) as $call) {
                        if ($emulator === 'wine') {
                            check(preg_match('#\0WINEPREFIX=' . preg_quote($f->tmp, '#') . '/kiln-check-[^\0]+/prefix\0#', "\0" . $call[4]) === 1,
                                'wine runs in a prefix of the job\'s own');
                        }
                    }
                }
            }
            check_same([], array_diff(scandir($f->tmp), ['.', '..']), 'the job leaves nothing in the temporary folder');
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }
};

/** The plan's step titles, in order. */
function plan_titles(array $lines): array
{
    $titles = [];
    foreach ($lines as $line) {
        if (preg_match('/^  \d+\. (.*)$/', $line, $m)) {
            $titles[] = $m[1];
        }
    }
    return $titles;
}

$CASES['several targets build at the same time, each in a tree of its own, and land one after another'] = function (Scratch $s): void {
    [, $cores] = allowed_processors();
    if ($cores < 2) {
        echo "  (not checked: builds at the same time need two processors, and this process may use one)\n";
        return;
    }
    $targets = ['powerpc-linux', 'aarch64-linux'];
    $shares = [intdiv($cores, 2) + $cores % 2, intdiv($cores, 2)];
    $rows = [
        // [what, env, the targets installed, verdict (null: finished), lines the log has]
        ['both build', ['FAKE_MAKE_MEET' => '2', 'FAKE_MAKE_HALF_LINES' => '1'], $targets, null,
            ['  [powerpc-linux] half line of powerpc-linux', '  [aarch64-linux] half line of aarch64-linux']],
        ['the first fails', ['FAKE_MAKE_FAIL_CPU' => 'powerpc'], ['aarch64-linux'],
            'make failed while building the compiler (status 2) (powerpc-linux; aarch64-linux, built beside it, is installed)',
            ['  The build for powerpc-linux failed: make failed while building the compiler (status 2).',
                '  powerpc-linux was not built, so this step is left out.']],
        ['the second fails', ['FAKE_MAKE_FAIL_CPU' => 'aarch64'], ['powerpc-linux'],
            'make failed while building the compiler (status 2) (aarch64-linux; powerpc-linux, built beside it, is installed)', []],
    ];
    if ($shares[1] > 1) {
        $rows[] = ['each parallel build fails once', ['FAKE_MAKE_PARALLEL_STATUS' => '2'], $targets, null, array_map(fn ($t, $j) =>
            "  [$t] make failed with $j jobs (status 2) while building the compiler; once more with one job, as parallel builds of some versions race.",
            $targets, $shares)];
    }
    foreach ($rows as [$what, $env, $installed, $verdict, $expectedLines]) {
        remove_all($s->dir);
        $f = new Scratch(dirname($s->dir), basename($s->dir));
        add_target_tools($f, 'aarch64-linux');
        try {
            $result = $f->run([...$f->args(['-install']), ...array_map(fn ($t) => "--target=$t", $targets)], $env);
            $verdict === null ? check_finished($result) : check_failed($result, $verdict);
            $lines = $result[1];
            check_same(['Build the compilers for powerpc-linux, aarch64-linux (at the same time)',
                "Install the ppcppc compiler for powerpc-linux into $f->base", 'Check the new compiler for powerpc-linux',
                "Install the ppca64 compiler for aarch64-linux into $f->base", 'Check the new compiler for aarch64-linux'],
                plan_titles($lines), 'one step builds them all; each lands and is checked in a step of its own');
            foreach ($expectedLines as $line) {
                check(in_array($line, $lines, true), "the log says: $line");
            }
            $crossall = array_values(array_filter(calls_of($f, 'make'), fn ($c) => in_array('crossall', $c['argv'], true)));
            $trees = [];
            foreach ($crossall as $call) {
                $argv = $call['argv'];
                $cpu = substr((string) current(array_filter($argv, fn ($a) => str_starts_with($a, 'CPU_TARGET='))), 11);
                if (isset($trees[$cpu])) {
                    continue;
                }
                $trees[$cpu] = $argv[array_search('-C', $argv, true) + 1];
                if (!isset($env['FAKE_MAKE_PARALLEL_STATUS'])) {
                    $i = $cpu === 'powerpc' ? 0 : 1;
                    check_same($shares[$i], $call['jobs'], "$cpu gets its share of the processors");
                    check(in_array("FPMAKEOPT=-T {$shares[$i]}", $argv, true), "and as many threads for its packages");
                }
                if (isset($env['FAKE_MAKE_MEET'])) {
                    check(is_file($call['rec'] . '.met'), "$cpu's build ran while the other one ran");
                }
            }
            check_same($f->source, $trees['powerpc'] ?? null, 'the first target builds in the source tree');
            check(preg_match('#^' . preg_quote($f->tmp, '#') . '/kiln-tree-\d+-[0-9a-f]{16}/tree\z#', $trees['aarch64'] ?? '') === 1,
                'the second in a private copy of it: ' . ($trees['aarch64'] ?? 'none'));
            foreach ($lines as $line) {
                if (str_starts_with($line, '  [')) {
                    check(preg_match('/^  \[(powerpc-linux|aarch64-linux)\] \S/', $line) === 1, "a build's line names its target: $line");
                }
                check(!str_contains($line, 'half line') || str_contains($line, 'half line of'), "lines are passed on whole: $line");
            }
            check_same($installed, manifest_names($f), 'each target that built is installed');
            check_same([], array_diff(scandir($f->tmp), ['.', '..']), 'no copy, stage or check is left in the temporary folder');
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }

    // A cancel while the tree is copied, or while both build, stops every tool and removes
    // every copy and stage; only the script itself is signalled, as the window does.
    foreach ([['FAKE_CP_HANG' => '1'], ['FAKE_MAKE_MEET' => '2', 'FAKE_MAKE_HANG' => '1']] as $env) {
        remove_all($s->dir);
        $f = new Scratch(dirname($s->dir), basename($s->dir));
        add_target_tools($f, 'aarch64-linux');
        $copying = isset($env['FAKE_CP_HANG']);
        $result = $f->run([...$f->args(['-install']), ...array_map(fn ($t) => "--target=$t", $targets)], $env,
            function (int $pid) use ($f, $copying): void {
                $ready = fn () => $copying ? is_file("$f->records/cp.hang") : count(glob("$f->records/make.*.met")) === 2;
                for ($i = 0; $i < 1000 && !$ready(); $i++) {
                    usleep(10000);
                }
                check($ready(), $copying ? 'the tree is being copied' : 'both builds run');
                check(count(glob("$f->tmp/kiln-tree-*")) === 1, 'into a private folder');
                posix_kill($pid, SIGTERM);
            });
        check_failed($result, 'cancelled');
        check_same([], array_diff(scandir($f->tmp), ['.', '..']), 'a cancel leaves no copy nor stage');
        check_same([], manifest_names($f), 'and installs nothing');
    }

    // A job of one target, and one whose tree holds the build of all but one, build as they always have.
    remove_all($s->dir);
    $f = new Scratch(dirname($s->dir), basename($s->dir));
    add_target_tools($f, 'aarch64-linux');
    $stamps = ['FAKE_MAKE_STAMPS' => '1'];
    $result = $f->run([...$f->args(['-install']), '--target=aarch64-linux'], $stamps);
    check_finished($result);
    check_same(["Build and install the ppca64 compiler for aarch64-linux into $f->base", 'Check the new compiler for aarch64-linux'],
        plan_titles($result[1]), 'one target: the plan as it was');
    check(!in_array(true, array_map(fn ($l) => str_starts_with($l, '  ['), $result[1]), true), 'and its lines carry no name');
    $result = $f->run([...$f->args(['-install']), ...array_map(fn ($t) => "--target=$t", $targets)], $stamps);
    check_finished($result);
    check_same(["Build and install the ppcppc compiler for powerpc-linux into $f->base", 'Check the new compiler for powerpc-linux',
        "Build and install the ppca64 compiler for aarch64-linux into $f->base", 'Check the new compiler for aarch64-linux'],
        plan_titles($result[1]), 'one target left to build: the targets one after another');
    check(in_array('  The tree was built for aarch64-linux by this compiler (no version, sha256 ' . substr(hash_file('sha256', "$f->base/ppc386"), 0, 12)
        . ') with the same options; that build is used.', $result[1], true), 'the built one is used');
};

$CASES['the stage is removed while the link and the checks run, and is gone before the verdict'] = function (Scratch $s): void {
    $result = $s->run($s->args(['-install', '-symbolic_link']), ['FAKE_RM_AWAIT' => '2']);
    check_finished($result);
    check(preg_match('#^-rf -- ' . preg_quote($s->tmp, '#') . '/kiln-stage-\\d+-[0-9a-f]{16}$#', (string) @file_get_contents("$s->records/rm.started")) === 1,
        'rm removes the stage: ' . @file_get_contents("$s->records/rm.started"));
    $during = array_map(fn ($l) => explode(' ', $l)[0], file("$s->records/rm.saw", FILE_IGNORE_NEW_LINES) ?: []);
    check_same(['make', 'make', 'ppcppc', 'qemu-ppc', 'ppcppc', 'qemu-ppc'], $during, 'the installed compiler was checked while it ran');
    check(is_file("$s->records/rm.awaited"), 'the job waits for it');
    check_same([], array_diff(scandir($s->tmp), ['.', '..']), 'the verdict comes once it is gone');
    check(is_file("$s->base/units/powerpc-linux/rtl/system.ppu"), 'what was staged is installed');
};

$CASES['what PHP itself says in a build beside others comes with the build\'s name, and a fatal error is its failure'] = function (Scratch $s): void {
    global $SCRIPT;
    write_file("$s->dir/forked.php", '<?php require ' . var_export($SCRIPT, true) . ';
        ini_set("display_errors", "stderr");
        $failures = Kiln\\Install\\run_forked([
            "warns" => function () {
                file_get_contents("/nonexistent/kiln-warning");
                @file_get_contents("/nonexistent/kiln-silenced");
                Kiln\\Install\\say("  went on");
            },
            "dies" => function () {
                ini_set("memory_limit", "16M");
                $text = str_repeat("x", 64 << 20);
            },
        ]);
        echo json_encode($failures), "\\n";');
    $process = proc_open([PHP_BINARY, "$s->dir/forked.php"], [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['file', "$s->dir/stderr", 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    fclose($pipes[1]);
    proc_close($process);
    $lines = explode("\n", rtrim($out, "\n"));
    check_same('', file_get_contents("$s->dir/stderr"), 'nothing goes to standard error');
    check(preg_match('#^  \\[warns\\] Warning: file_get_contents\\(/nonexistent/kiln-warning\\): .* in ' . preg_quote("$s->dir/forked.php", '#')
        . ' on line 5$#', $lines[0] ?? '') === 1, 'the warning is the build\'s line: ' . $out);
    check_same('  [warns] went on', $lines[1] ?? null, 'the build goes on, and what @ silences stays silent');
    $failures = json_decode(end($lines), true);
    check(array_keys($failures ?? []) === ['dies'] && str_starts_with($failures['dies'], 'internal error: Allowed memory size of 16777216 bytes exhausted'),
        'the fatal error is the failure of its build: ' . end($lines));
};

$CASES['a compiler two targets share stays until the last of them is removed'] = function (Scratch $s): void {
    // The host's compiler builds, so the base's ppc386 is free to be the two targets' own.
    unlink("$s->base/ppc386");
    $host = Kiln\Install\NATIVE_COMPILERS[strtolower(php_uname('m'))] ?? 'ppcx64';
    if ($host === 'ppc386') {
        return;
    }
    write_file("$s->base/$host", file_get_contents("$s->dir/fake-compiler"), 0755);
    add_target_tools($s, 'i386-linux');
    $before = snapshot($s->root);
    $args = fn (array $options, array $targets) => [...$s->args($options), ...array_map(fn ($t) => "--target=$t", $targets)];
    $result = $s->run($args(['-install', '-symbolic_link'], ['i386-linux', 'i386-win32']));
    check_finished($result);
    check(in_array("  $s->base/ppc386 built a test program for i386-win32, as its header says; nothing here runs i386-win32 programs, so it was not run.",
        $result[1], true), 'a Windows 32-bit program is checked by its header');
    check_same(['i386-linux', 'i386-win32'], manifest_names($s), 'each target is its own installation');
    check_same("$s->base/ppc386", @readlink("$s->root/usr/local/bin/ppc386"), 'the shared compiler is linked');

    check_finished($s->run($args(['-uninstall'], ['i386-win32'])));
    check(!is_dir("$s->base/units/i386-win32") && is_dir("$s->base/units/i386-linux"), 'only the removed target\'s units go');
    check(is_file("$s->base/ppc386") && is_link("$s->root/usr/local/bin/ppc386"), 'the compiler and its link stay for the other target');
    check_finished($s->run($args(['-uninstall'], ['i386-linux'])));
    check_same($before, snapshot($s->root), 'removing the last one puts everything back as it was');
};

$CASES['one installation into a base at a time'] = function (Scratch $s): void {
    check_finished($s->run($s->args(['-copy_headers'])));
    foreach (['lock' => 'the helper', 'job.lock' => 'the script'] as $file => $who) {
        $lock = fopen("$s->base/.kiln/$file", 'r');
        check(flock($lock, LOCK_EX), 'the test holds the lock');
        $before = snapshot($s->base);
        check_failed($s->run($s->args(['-copy_headers'])), "another installation into $s->base is running");
        check_same($before, snapshot($s->base), "$who waits for no one and changes nothing");
        fclose($lock);
    }
    check_finished($s->run($s->args(['-copy_headers'])));
};

$CASES['stale work of killed runs is removed; live runs\' is not'] = function (Scratch $s): void {
    $dead = "$s->tmp/kiln-stage-999999999-0123456789abcdef";
    $live = "$s->tmp/kiln-stage-" . getmypid() . '-0123456789abcdef';
    foreach ([$dead, $live, "$s->tmp/kiln-check-999999999-0123456789abcdef"] as $dir) {
        write_file("$dir/payload/ppcppc", "old\n");
    }
    check_finished($s->run($s->args(['-install'])));
    check(!file_exists($dead) && !file_exists("$s->tmp/kiln-check-999999999-0123456789abcdef"), 'the dead run\'s stage and check are removed');
    check(is_dir($live), 'a running process\'s stage is kept');
};

$CASES['the helper refuses test settings when root works for another user'] = function (Scratch $s): void {
    if (posix_geteuid() !== 0) {
        echo "  (not checked: the helper's refusal needs this suite to run as root)\n";
        return;
    }
    foreach (['KILN_INSTALL_ROOT' => $s->root, 'KILN_INSTALL_COPY_DELAY_MS' => '5', 'KILN_HELPER_STOP_AT' => 'committed'] as $name => $value) {
        $env = ['SUDO_UID' => '65534', $name => $value] + ($name === 'KILN_INSTALL_ROOT' ? [] : ['KILN_INSTALL_ROOT' => $s->root]);
        [$status, $lines] = $s->run(['probe', $s->base], $env, null, '', Kiln\Install\HELPER_SCRIPT);
        check_same(1, $status, "$name is refused");
        check(str_contains($lines[1] ?? '', 'refuses the test setting'), "it says so: " . implode(' | ', $lines));
    }
    check(!file_exists("$s->base/.kiln"), 'and nothing is made');
};

$CASES['lines escape C1 controls and line separators'] = function (Scratch $s): void {
    foreach (["\u{9B}31m" => '\u009B31m', "a\u{2028}b" => 'a\u2028b', "c\u{2029}d" => 'c\u2029d', "e\u{85}f" => 'e\u0085f', "tab\there" => "tab\there"] as $raw => $shown) {
        check_same($shown, Kiln\Helper\escape_line($raw), 'escaped: ' . bin2hex($raw));
    }
};

// ---------------------------------------------------------------------------------
// The build: make's jobs, the Makefiles, the short cycle and the reuse of a built tree.

/** The processors this process may run on, as the kernel lists them (the first, and how many). */
function allowed_processors(): array
{
    preg_match('/^Cpus_allowed_list:\s*(\S+)/m', (string) file_get_contents('/proc/self/status'), $m);
    $count = (int) trim((string) shell_exec('/usr/bin/nproc'));
    return [(int) $m[1], $count];
}

/** Starts the script on one processor only: the path of a starter for Scratch::run. */
function one_processor_starter(Scratch $s): string
{
    global $SCRIPT;
    $taskset = trim((string) shell_exec('command -v taskset'));
    check($taskset !== '', 'taskset is there to run the script on one processor');
    [$first] = allowed_processors();
    $starter = "$s->dir/one-processor.php";
    write_file($starter, '<?php pcntl_exec(' . var_export($taskset, true) . ", ['-c', '$first', PHP_BINARY, "
        . var_export($SCRIPT, true) . ', ...array_slice($argv, 1)]); exit(127);' . "\n");
    return $starter;
}

/** The calls made to one fake tool: argv, the job count the fake make was given, the makefile it was given, environment. */
function calls_of(Scratch $s, string $tool): array
{
    $calls = [];
    foreach (array_filter($s->calls(), fn ($c) => $c[0] === $tool) as $call) {
        $calls[] = ['argv' => $call[1], 'env' => $call[4]];
    }
    $pids = [];
    foreach (file("$s->records/calls", FILE_IGNORE_NEW_LINES) ?: [] as $line) {
        [$name, $pid] = explode(' ', $line);
        if ($name === $tool) {
            $pids[] = $pid;
        }
    }
    foreach ($pids as $i => $pid) {
        $rec = "$s->records/$tool.$pid";
        $calls[$i]['jobs'] = is_file("$rec.jobs") ? (int) file_get_contents("$rec.jobs") : null;
        $calls[$i]['mk'] = is_file("$rec.mk") ? file_get_contents("$rec.mk") : null;
        $calls[$i]['peers'] = is_file("$rec.peers") ? (int) file_get_contents("$rec.peers") : null;
        $calls[$i]['rec'] = $rec;
    }
    return $calls;
}

function forget_calls(Scratch $s): void
{
    remove_all($s->records);
    mkdir($s->records);
}

/** A base compiler that answers for its version as a real one does. */
function write_base_compiler(string $path, string $version, string $extra = ''): void
{
    write_file($path, "#!/bin/sh\n{$extra}[ \"\$1\" = -iV ] && echo $version\nexit 0\n", 0755);
}

$CASES['the build runs a make job per processor, and once more with one job if that fails'] = function (Scratch $s): void {
    [, $cores] = allowed_processors();
    $jobs = $cores > 1 ? $cores : null;
    $goals = fn () => array_map(fn ($c) => [$c['argv'][2] ?? '', $c['jobs']], calls_of($s, 'make'));
    $rows = [
        // [what, extra env, whether it finishes, the make calls as [goal, jobs], a line of the log]
        ['a build that works', [], true, [['crossall', $jobs], ['crossinstall', $jobs]], null],
        ['parallel builds that fail', ['FAKE_MAKE_PARALLEL_STATUS' => '2'], true,
            $jobs === null ? [['crossall', null], ['crossinstall', null]] : [['crossall', $jobs], ['crossall', null], ['crossinstall', $jobs], ['crossinstall', null]],
            $jobs === null ? null : "  make failed with $jobs jobs (status 2) while building the compiler; once more with one job, as parallel builds of some versions race."],
        ['a build that fails with one job too', ['FAKE_MAKE_PARALLEL_STATUS' => '2', 'FAKE_MAKE_STATUS' => '3'], false,
            $jobs === null ? [['crossall', null]] : [['crossall', $jobs], ['crossall', null]], null],
    ];
    foreach ($rows as [$what, $env, $finishes, $expected, $line]) {
        try {
            forget_calls($s);
            $result = $s->run($s->args(['-install']), $env);
            $finishes ? check_finished($result) : check_failed($result, 'make failed while building the compiler (status 3)');
            check_same($expected, $goals(), 'the make calls and their jobs');
            check($line === null || in_array($line, $result[1], true), "the log says \"$line\"");
            check(!$finishes || is_file("$s->base/ppcppc"), 'the compiler is installed');
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }
    // On one processor make gets no job count, and a failure is not tried again.
    remove_all("$s->base/ppcppc");
    forget_calls($s);
    check_failed($s->run($s->args(['-install']), ['FAKE_MAKE_STATUS' => '2'], null, PASSWORD_UTF8 . "\n", one_processor_starter($s)),
        'make failed while building the compiler (status 2)');
    check_same([['crossall', null]], $goals(), 'one make call, with one job');
    check(in_array('FPMAKEOPT=-T 1', calls_of($s, 'make')[0]['argv'], true), 'and one thread for the packages');
};

// An fpcmake that writes the Makefiles of the files it is given as the real one does: the
// target and example directories of each, which must exist; with -r it goes on into them.
// A directory's process waits a moment for another one, noting how many ran at once.
const FAKE_FPCMAKE_TREE = FAKE_PROLOGUE . <<<'SH'
recursive=
files=
for a in "$@"; do
    case "$a" in -r) recursive=1 ;; -*) ;; *) files="$files $a" ;; esac
done
[ -n "$files" ] || files=Makefile.fpc
if [ -z "$recursive" ] && [ "$files" != " Makefile.fpc" ]; then
    : > "$KILN_TEST_RECORDS/fpcmake-running.$$"
    i=0
    while [ $i -lt 50 ] && [ "$(/bin/ls "$KILN_TEST_RECORDS" | /bin/grep -c '^fpcmake-running\.')" -lt 2 ]; do
        /bin/sleep 0.1; i=$((i + 1))
    done
    /bin/ls "$KILN_TEST_RECORDS" | /bin/grep -c '^fpcmake-running\.' > "$rec.peers"
fi
write() {
    local dir out key list sub name
    dir=${1%Makefile.fpc}
    out="${dir}Makefile"
    : > "$out"
    for key in dirs exampledirs; do
        list=$(/bin/sed -n "s/^$key=//p" "$1")
        [ -n "$list" ] || continue
        for sub in $list; do
            case "$sub" in *'$'*) ;; *)
                [ -d "$dir$sub" ] || { echo "Error: Directory \"$sub\" not found"; exit 1; } ;;
            esac
        done
        name=$(echo "$key" | /usr/bin/tr a-z A-Z)
        printf 'ifeq ($(FULL_TARGET),powerpc-linux)\noverride TARGET_%s+=%s\nendif\n' "$name" "$list" >> "$out"
    done
    echo "all:" >> "$out"
    if [ -n "$recursive" ]; then
        for sub in $(/bin/sed -n 's/^\(example\)\{0,1\}dirs=//p' "$1"); do
            # A variable is taken from its line in the same file.
            case "$sub" in '$('*')') name=${sub#??}; sub=$(/bin/sed -n "s/^${name%?}=//p" "$1") ;; esac
            for name in $sub; do write "$dir$name/Makefile.fpc"; done
        done
    fi
}
for f in $files; do write "$f"; done
/bin/rm -f "$KILN_TEST_RECORDS/fpcmake-running.$$"
SH;

$CASES['the Makefiles are written a directory per process, as fpcmake\'s own recursion writes them'] = function (Scratch $s): void {
    write_fake("$s->bin/fpcmake", FAKE_FPCMAKE_TREE, "$s->dir/fakes");
    [, $cores] = allowed_processors();
    $tree = [
        'Makefile.fpc' => "[target]\ndirs=rtl utils\n",
        'rtl/Makefile.fpc' => "[target]\ndirs=linux win32 android/jvm\n",
        'rtl/linux/Makefile.fpc' => "[target]\n",
        'rtl/win32/Makefile.fpc' => "[target]\n",
        'rtl/android/jvm/Makefile.fpc' => "[target]\n",
        'utils/Makefile.fpc' => "[target]\nexampledirs=examples\n",
        'utils/examples/Makefile.fpc' => "[target]\ndirs=deeper\n",
        'utils/examples/deeper/Makefile.fpc' => "[target]\n",
        // Named by no Makefile.fpc above it: no Makefile, as with fpcmake -r.
        'tests/Makefile.fpc' => "[target]\n",
    ];
    $makeTree = function (string $dir, array $files) {
        remove_all($dir);
        foreach ($files as $file => $text) {
            write_file("$dir/$file", $text);
        }
    };
    $makefiles = fn (string $dir) => array_filter(snapshot($dir), fn ($v, $k) => basename($k) === 'Makefile', ARRAY_FILTER_USE_BOTH);
    // What fpcmake -r writes, for the comparison.
    $makeTree("$s->dir/serial", $tree);
    $status = proc_close(proc_open([PHP_BINARY, "$s->bin/fpcmake", '-Tall', '-r', '-w', '-q'], [], $pipes, "$s->dir/serial", $s->env));
    check_same(0, $status, 'fpcmake -r writes the Makefiles of the comparison');
    $serial = $makefiles("$s->dir/serial");
    check_same(8, count($serial), 'eight directories are named from the top');

    $makeTree($s->source, $tree);
    forget_calls($s);
    $result = $s->run($s->args(['-install']));
    check_finished($result);
    check_same($serial, $makefiles($s->source), 'the same Makefiles');
    $fpcmake = calls_of($s, 'fpcmake');
    if ($cores > 1) {
        check_same(8, count($fpcmake), 'one process per directory');
        check_same(['-Tall', '-w', '-q', 'Makefile.fpc'], $fpcmake[0]['argv'], 'the top first, on its own');
        check(max(array_column($fpcmake, 'peers')) >= 2, 'the processes of a level run at the same time');
        check(in_array("  8 Makefiles written, up to $cores at a time.", $result[1], true), 'the log counts them');
    } else {
        check_same(1, count($fpcmake), 'one processor: one fpcmake for the whole tree');
    }
    check_same('make', $s->tools()[count($fpcmake)], 'the build comes after them');

    $rows = [
        // [what, change to the tree, result (null: finishes), whether fpcmake goes through the tree by itself]
        ['a directory named through a variable', ['utils/Makefile.fpc' => "[target]\ndirs=\$(UTILSDIRS)\n[prerules]\nUTILSDIRS=examples\n"], null, true],
        ['a directory that is not there', ['rtl/Makefile.fpc' => "[target]\ndirs=linux gone\n"], 'fpcmake failed while generating the Makefiles (status 1)', false],
    ];
    foreach ($rows as [$what, $change, $reason, $byItself]) {
        try {
            $makeTree($s->source, $change + $tree);
            forget_calls($s);
            $result = $s->run($s->args(['-install']));
            $reason === null ? check_finished($result) : check_failed($result, $reason);
            $fpcmake = calls_of($s, 'fpcmake');
            check_same($byItself || $cores === 1, in_array('-r', $fpcmake[count($fpcmake) - 1]['argv'], true), 'whether fpcmake -r writes them');
            check_same($reason === null, in_array('make', $s->tools(), true), 'whether the build follows');
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }
    // On one processor, fpcmake goes through the tree by itself.
    $makeTree($s->source, $tree);
    forget_calls($s);
    check_finished($s->run($s->args(['-install']), [], null, PASSWORD_UTF8 . "\n", one_processor_starter($s)));
    check_same([['-Tall', '-r', '-w', '-q']], array_column(calls_of($s, 'fpcmake'), 'argv'), 'one fpcmake -r');
    check_same($serial, $makefiles($s->source), 'which writes the same Makefiles');
};

// The parts of a generated top Makefile and compiler Makefile that the short cycle is
// written from, as Free Pascal 3.2 has them.
const TREE_TOP_MAKEFILE = <<<'MK'
ifdef CROSSCOMPILE
FPCFPMAKENEW=$(BASEDIR)/compiler/ppc$(SRCEXEEXT)
else
FPCFPMAKENEW=$(PPNEW)
endif
compiler_cycle:
	$(MAKE) -C compiler cycle
BUILDSTAMP=build-stamp.$(FULL_TARGET)
ifeq ($(findstring $(CPU_TARGET),$(BuildOnlyBaseCPUs)),)
all: versioncheckstartingcompiler build
else
all: versioncheckstartingcompiler buildbase
endif
build: $(BUILDSTAMP)
$(BUILDSTAMP):
	$(MAKE) compiler_cycle RELEASE=1
ifdef CROSSCOMPILE
	$(MAKE) -C utils/fpcm bootstrap $(BUILDOPTS)
endif
	$(MAKE) rtl_clean $(CLEANOPTS)
	$(MAKE) packages_clean $(CLEANOPTS)
	$(MAKE) rtl_$(ALLTARGET) $(BUILDOPTS)
	$(MAKE) packages_$(ALLTARGET) $(BUILDOPTS)
	$(ECHOREDIR) Build > $(BUILDSTAMP)
buildbase: base.$(BUILDSTAMP)
crossall:
	$(MAKE) all CROSSINSTALL=1
packages_smart:
	$(MAKE) -C packages smart

MK;
const TREE_PACKAGES_MAKEFILE = <<<'MK'
fpmake$(SRCEXEEXT): fpmake.pp $(SUB_FPMAKE_SRCS) fpmake_add.inc fpmake_proc.inc
	$(MAKE) -C fpmkunit bootstrap
	$(FPCFPMAKE) fpmake.pp $(FPMAKE_SKIP_CONFIG) $(addprefix -Fu,$(COMPILER_FPMAKE_UNITDIR)) $(FPCMAKEOPT) $(OPT)
smart:	fpmake$(SRCEXEEXT)
	$(LOCALFPMAKE) compile $(FPMAKE_OPT) -o -XX -o -CX

MK;
const TREE_COMPILER_MAKEFILE = <<<'MK'
ifeq ($(CPU_SOURCE),$(PPC_TARGET))
cycle:
	$(MAKE) tempclean $(TEMPNAME3)
else
cycle: override FPC=
cycle:
	$(MAKE) OS_TARGET=$(OS_SOURCE) CPU_TARGET=$(CPU_SOURCE) rtlclean rtl CYCLELEVEL=1
	$(MAKE) OS_TARGET=$(OS_SOURCE) CPU_TARGET=$(CPU_SOURCE) EXENAME=$(TEMPNAME) cycleclean compiler CYCLELEVEL=1
	$(MAKE) 'FPC=$(BASEDIR)/$(TEMPNAME)' OS_TARGET=$(OS_SOURCE) CPU_TARGET=$(CPU_SOURCE) rtlclean rtl CYCLELEVEL=2
	$(MAKE) 'FPC=$(BASEDIR)/$(TEMPNAME)' OS_TARGET=$(OS_SOURCE) PPC_TARGET=$(CPU_TARGET) EXENAME=$(PPCROSSNAME) cycleclean compiler CYCLELEVEL=2
ifndef CROSSINSTALL
	$(MAKE) 'FPC=$(BASEDIR)/$(PPCROSSNAME)' rtlclean rtl CYCLELEVEL=3
endif
endif
cycledep:
	$(MAKE) cycle USEDEPEND=1

MK;

$CASES['the short cycle: the base compiler of the tree\'s version builds the cross compiler itself'] = function (Scratch $s): void {
    [, $cores] = allowed_processors();
    $version = "unit version;\ninterface\nconst\n       version_nr = '2';\n       release_nr = '4';\n       patch_nr   = '0';\nimplementation\nend.\n";
    $expected = implode("\n", [
        "# Written by Kiln from the Makefiles of $s->source: their build of the",
        '# cross compiler, with the base compiler building it straight away.',
        '.PHONY: kiln-short-crossall kiln-short-cycle kiln-rtl-beside-fpmake kiln-rtl kiln-fpmake',
        'override FPCFPMAKENEW=$(FPC)',
        'kiln-short-crossall: versioncheckstartingcompiler',
        "\t\$(MAKE) -C compiler -f Makefile -f \"\$\$KILN_SHORT_CYCLE_MAKEFILE\" kiln-short-cycle RELEASE=1",
        'ifdef CROSSCOMPILE',
        "\t\$(MAKE) -C utils/fpcm bootstrap \$(BUILDOPTS)",
        'endif',
        "\t\$(MAKE) rtl_clean \$(CLEANOPTS)",
        "\t\$(MAKE) packages_clean \$(CLEANOPTS)",
        "\t\$(MAKE) -f \"\$\$KILN_SHORT_CYCLE_MAKEFILE\" kiln-rtl-beside-fpmake KILN_RTL_GOAL=rtl_\$(ALLTARGET) KILN_FPMAKE=fpmake\$(SRCEXEEXT) \$(BUILDOPTS)",
        "\t\$(MAKE) packages_\$(ALLTARGET) \$(BUILDOPTS)\$(if \$(KILN_UNITS_COMPILER), \"FPC=\$\$KILN_UNITS_COMPILER\" 'KILN_COMPILER=\$(PPNEW)')",
        "\t\$(ECHOREDIR) Build > \$(BUILDSTAMP)",
        'kiln-rtl-beside-fpmake: kiln-rtl kiln-fpmake',
        'kiln-rtl:',
        "\t\$(MAKE) \$(KILN_RTL_GOAL)",
        'kiln-fpmake:',
        "\t\$(MAKE) -C packages \$(KILN_FPMAKE)",
        'kiln-short-cycle:',
        "\t\$(MAKE) 'FPC=\$(FPC)' OS_TARGET=\$(OS_SOURCE) CPU_TARGET=\$(CPU_SOURCE) rtlclean rtl CYCLELEVEL=2",
        "\t\$(MAKE) 'FPC=\$(FPC)' OS_TARGET=\$(OS_SOURCE) PPC_TARGET=\$(CPU_TARGET) EXENAME=\$(PPCROSSNAME) cycleclean compiler CYCLELEVEL=2",
        'ifndef CROSSINSTALL',
        "\t\$(MAKE) 'FPC=\$(BASEDIR)/\$(PPCROSSNAME)' rtlclean rtl CYCLELEVEL=3",
        'endif',
        '',
    ]);
    // Where the packages' Makefile makes fpmake some other way, the RTL and the packages build one after the other.
    $oneAfterOther = str_replace([' kiln-rtl-beside-fpmake kiln-rtl kiln-fpmake',
        "-f \"\$\$KILN_SHORT_CYCLE_MAKEFILE\" kiln-rtl-beside-fpmake KILN_RTL_GOAL=rtl_\$(ALLTARGET) KILN_FPMAKE=fpmake\$(SRCEXEEXT)",
        "kiln-rtl-beside-fpmake: kiln-rtl kiln-fpmake\nkiln-rtl:\n\t\$(MAKE) \$(KILN_RTL_GOAL)\nkiln-fpmake:\n\t\$(MAKE) -C packages \$(KILN_FPMAKE)\n"],
        ['', 'rtl_$(ALLTARGET)', ''], $expected);
    $vars = ['CPU_TARGET=powerpc', 'OS_TARGET=linux', 'BINUTILSPREFIX=powerpc-linux-gnu-', "FPC=$s->base/ppc386", 'FPMAKEOPT=-T ' . $cores];
    $jobs = $cores > 1 ? $cores : null;
    $rows = [
        // [what, base compiler's version, changes to the tree, extra env, the first make calls as [goal, jobs], a line of the log,
        //  the short cycle's makefile when not the one above]
        ['the tree\'s version', VERSION, [], [], [['kiln-short-crossall', $jobs], ['crossinstall', $jobs]],
            '  The base compiler is of the tree\'s version (2.4.0), so it builds the cross compiler straight away.'],
        ['packages that make fpmake otherwise', VERSION, ['packages/Makefile' => str_replace("smart:\tfpmake", "smart:\tfpmake-other", TREE_PACKAGES_MAKEFILE)], [],
            [['kiln-short-crossall', $jobs], ['crossinstall', $jobs]], null, $oneAfterOther],
        ['another version', '2.2.0', [], [], [['crossall', $jobs]],
            '  The base compiler\'s version (2.2.0) is not the tree\'s (2.4.0), so a native compiler of the tree is built first.'],
        ['a compiler that does not say its version', '', [], [], [['crossall', $jobs]],
            '  The base compiler\'s version (none) is not the tree\'s (2.4.0), so a native compiler of the tree is built first.'],
        ['no version.pas', VERSION, ['compiler/version.pas' => null], [], [['crossall', $jobs]],
            '  The base compiler\'s version (2.4.0) is not the tree\'s (unknown), so a native compiler of the tree is built first.'],
        ['a cycle that uses the native compiler once more', VERSION,
            ['compiler/Makefile' => str_replace("rtlclean rtl CYCLELEVEL=3", "rtlclean rtl CYCLELEVEL=3 OLD=\$(TEMPNAME)", TREE_COMPILER_MAKEFILE)], [], [['crossall', $jobs]],
            '  A native compiler of the tree is built first: the tree\'s build recipe is not one Kiln knows how to shorten.'],
        ['a build recipe that starts otherwise', VERSION,
            ['Makefile' => str_replace("\t\$(MAKE) compiler_cycle RELEASE=1\n", "\t\$(MAKE) compiler_cycle\n", TREE_TOP_MAKEFILE)], [], [['crossall', $jobs]],
            '  A native compiler of the tree is built first: the tree\'s build recipe is not one Kiln knows how to shorten.'],
        // Make would split the stand-in's path at the space.
        ['a temporary folder make cannot name', VERSION, [], ['TMPDIR' => "$s->tmp/a b"], [['kiln-short-crossall', $jobs], ['crossinstall', $jobs]],
            $jobs === null ? null : "  Each package's units are compiled in one process: the path of the temporary folder, %folder, is not one make can pass on."],
        ['a short cycle that fails', VERSION, [], ['FAKE_MAKE_PARALLEL_STATUS' => '2'],
            $jobs === null ? [['kiln-short-crossall', null], ['crossinstall', null]] : [['kiln-short-crossall', $jobs], ['crossall', null], ['crossinstall', $jobs]],
            $jobs === null ? null : '  The short cycle failed (status 2); building once more the tree\'s own way, with one job.'],
    ];
    foreach ($rows as $row) {
        [$what, $baseVersion, $changes, $env, $expected_calls, $line, $makefileText] = $row + [6 => null];
        try {
            remove_all($s->source);
            $s->makeSource($s->source);
            foreach ($changes + ['Makefile' => TREE_TOP_MAKEFILE, 'compiler/Makefile' => TREE_COMPILER_MAKEFILE, 'packages/Makefile' => TREE_PACKAGES_MAKEFILE,
                'compiler/version.pas' => $version] as $file => $text) {
                if ($text !== null) {
                    write_file("$s->source/$file", $text);
                }
            }
            write_base_compiler("$s->base/ppc386", $baseVersion);
            forget_calls($s);
            $tmp = $env['TMPDIR'] ?? $s->tmp;
            if (!is_dir($tmp)) {
                mkdir($tmp, 0700);
            }
            $result = $s->run($s->args(['-install']), $env);
            check_finished($result);
            $make = calls_of($s, 'make');
            if ($line !== null && str_contains($line, '%folder')) {
                $line = str_replace('%folder', dirname($make[0]['argv'][5] ?? ''), $line);
            }
            check_same($expected_calls, array_slice(array_map(fn ($c) => [$c['argv'][$c['argv'][2] === '-f' ? 6 : 2], $c['jobs']], $make), 0, count($expected_calls)), 'the make calls');
            check($line === null || in_array($line, $result[1], true), "the log says \"$line\"");
            if ($expected_calls[0][0] === 'kiln-short-crossall') {
                [, , $f1, $makefile, $f2, $written, $goal] = $make[0]['argv'];
                check_same(['-f', 'Makefile', '-f', 'kiln-short-crossall'], [$f1, $makefile, $f2, $goal], 'make reads the tree\'s Makefile and the short cycle');
                check_same([...$vars, 'CROSSINSTALL=1'], array_slice($make[0]['argv'], 7), 'with the build\'s variables, for a cross installation');
                check(str_starts_with($written, "$tmp/kiln-build-"), "the short cycle is written into a folder of the script's own: $written");
                check(str_contains($make[0]['env'], "\0KILN_SHORT_CYCLE_MAKEFILE=$written\0"), 'whose path the compiler\'s make gets from the environment');
                // With more than one job, the packages' build is pointed at the stand-in beside it, which ran.
                check_same($jobs === null || $tmp !== $s->tmp ? 0 : 1, substr_count($make[0]['env'], "\0KILN_UNITS_COMPILER=" . dirname($written) . "/units-compiler\0"),
                    'the stand-in for the compiler is in the environment when there are jobs to share');
                check_same($makefileText ?? $expected, $make[0]['mk'], 'the short cycle is the tree\'s recipe without the native compiler');
            }
            check_same([], array_diff(scandir($tmp), ['.', '..']), 'nothing is left in the temporary folder');
            if ($tmp !== $s->tmp) {
                rmdir($tmp);
            }
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }
};

$CASES['a built tree is reused only by the compiler that built it, for the same target and options'] = function (Scratch $s): void {
    $other = "$s->root/usr/local/lib/fpc/2.6.0";
    $compilers = ['A' => "$s->base/ppc386", 'B' => "$other/ppc386"];
    write_base_compiler($compilers['A'], VERSION);
    write_base_compiler($compilers['B'], '2.6.0');
    $record = "$s->source/.kiln-build.powerpc-linux";
    $stamp = "$s->source/build-stamp.powerpc-linux";
    $unit = fn (string $base) => @file_get_contents("$base/units/powerpc-linux/rtl/system.ppu");
    $builtBy = fn (string $which) => 'built by ' . $compilers[$which] . ' ' . ($which === 'A' ? VERSION : '2.6.0') . "\n";
    $hashOf = fn (string $which) => substr(hash_file('sha256', $compilers[$which]), 0, 12);
    $cleaned = '  The tree\'s build for powerpc-linux is cleaned first: ';
    $rows = [
        // [what, setup, base (A or B), the compiler the units are built by, the line that says why (null: reused)]
        ['a first build', null, 'A', 'A', null],
        ['the same compiler again', null, 'A', 'A', false],
        ['another compiler', null, 'B', 'B', $cleaned . "it was made by another compiler, {$compilers['A']} (version 2.4.0, sha256 %A)."],
        ['the first compiler once more', null, 'A', 'A', $cleaned . "it was made by another compiler, {$compilers['B']} (version 2.6.0, sha256 %B)."],
        ['a compiler changed in place', fn () => write_base_compiler($compilers['A'], VERSION, "# rebuilt\n"), 'A', 'A',
            $cleaned . "it was made by another compiler, {$compilers['A']} (version 2.4.0, sha256 %old)."],
        ['other binutils', function () use ($s) {
            foreach (['as', 'ld', 'ld.bfd'] as $tool) {
                rename("$s->bin/powerpc-linux-gnu-$tool", "$s->bin/powerpc-linux-$tool");
            }
        }, 'A', 'A', $cleaned . 'it was made with other options (BINUTILSPREFIX=powerpc-linux-gnu- CPU_TARGET=powerpc OS_TARGET=linux).'],
        ['a build Kiln has no record of', fn () => unlink($record), 'A', 'A', $cleaned . 'Kiln has no record of what made it.'],
        ['a build made again since', fn () => touch($stamp, filemtime($stamp) + 10), 'A', 'A', $cleaned . 'it was made again after Kiln recorded it.'],
        ['a record that is not one', fn () => file_put_contents($record, "{\"identity\": 3\n"), 'A', 'A', $cleaned . 'Kiln has no record of what made it.'],
        ['a record of odd values', fn () => file_put_contents($record, '{"identity": {"compiler sha256": 5, "compiler version": []}, "compiler": {}}'),
            'A', 'A', $cleaned . 'it was made by another compiler, an unnamed compiler (no version, sha256 unknown).'],
    ];
    $oldHash = null;
    foreach ($rows as [$what, $setup, $which, $by, $line]) {
        try {
            $oldHash = $hashOf('A');
            if ($setup !== null) {
                $setup();
            }
            $base = $which === 'A' ? $s->base : $other;
            forget_calls($s);
            $result = $s->run($s->args(['-install'], ['base_version' => $which === 'A' ? VERSION : '2.6.0']), ['FAKE_MAKE_STAMPS' => '1']);
            check_finished($result);
            check_same($builtBy($by), $unit($base), 'the installed units are built by the base\'s own compiler');
            $goals = array_map(fn ($c) => $c['argv'][2] === '-f' ? $c['argv'][6] : $c['argv'][2], calls_of($s, 'make'));
            check_same($line === false ? ['crossinstall'] : ['crossall', 'crossinstall'], $goals,
                'whether the tree is built, or its build is used as it is');
            $said = array_values(array_filter($result[1], fn ($l) => str_starts_with($l, $cleaned) || str_contains($l, 'that build is used')));
            if ($line === false) {
                check_same(["  The tree was built for powerpc-linux by this compiler (version 2.4.0, sha256 {$hashOf('A')}) with the same options; that build is used."],
                    $said, 'the log says the build is used');
            } else {
                $expected = $line === null ? [] : [str_replace(['%A', '%B', '%old'], [$hashOf('A'), $hashOf('B'), $oldHash], $line)];
                check_same($expected, $said, 'the log says why the build is not used');
            }
            check(is_file($record), 'what built the tree is recorded');
            check_same($which === 'A' ? VERSION : '2.6.0', json_decode(file_get_contents($record), true)['identity']['compiler version'] ?? null, 'the record names the compiler');
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }
    // A build that fails leaves no record that a later one could trust.
    unlink($stamp);
    check_failed($s->run($s->args(['-install']), ['FAKE_MAKE_STAMPS' => '1', 'FAKE_MAKE_STATUS' => '2']), 'make failed while building the compiler (status 2)');
    check(!file_exists($record), 'no record after a failed build');
};

// ---------------------------------------------------------------------------------
// A base set up from a packaged Free Pascal, and the sources that match it.

const PACKAGED_TRIPLET = 'x86_64-linux-gnu';
const PACKAGED_VERSION = VERSION . '+dfsg-1';

// Debian's package tools as far as the script asks them: the machine's triplet, which
// package owns a file under the multiarch folder, and that package's versions.
const FAKE_DPKG_ARCHITECTURE = FAKE_PROLOGUE . "echo x86_64-linux-gnu\n";
const FAKE_DPKG_QUERY = FAKE_PROLOGUE . <<<'SH'
case "$1" in
-S)
    case "$2" in
    */usr/lib/x86_64-linux-gnu/fpc/*) echo "fp-compiler-2.4.0:amd64: $2" ;;
    *) echo "dpkg-query: no path found matching pattern $2" >&2; exit 1 ;;
    esac
    ;;
-W) printf '2.4.0+dfsg-1\tfpc\t2.4.0+dfsg-1\n' ;;
esac
SH;
// apt-get keeps the private sources it was given for the case to read; its source command
// leaves the package's description where it runs.
const FAKE_APT_GET = FAKE_PROLOGUE . <<<'SH'
for a in "$@"; do
    case "$a" in
    Dir::Etc::SourceList=*) /bin/cp "${a#*=}" "$rec.list" ;;
    Dir::Etc::SourceParts=*) /bin/cat "${a#*=}"/* > "$rec.parts" 2>/dev/null ;;
    esac
done
case " $* " in
*" source "*) for a in "$@"; do v=${a#fpc=}; done; echo "dsc of $v" > "fpc_$v.dsc"; echo "Download complete" ;;
*" update "*) echo "Reading package lists..." ;;
esac
exit "${FAKE_APT_STATUS:-0}"
SH;
const FAKE_DPKG_SOURCE = FAKE_PROLOGUE . <<<'SH'
tree="$3/fpcsrc"
/bin/mkdir -p "$tree/compiler" "$tree/rtl"
printf 'all:\n' > "$tree/Makefile"
v=${FAKE_SOURCE_VERSION:-2.4.0}
printf "const\n  version_nr = '%s';\n  release_nr = '%s';\n  patch_nr = '%s';\n" ${v%%.*} $(echo $v | /usr/bin/cut -d. -f2) ${v##*.} > "$tree/compiler/version.pas"
echo "dpkg-source: info: extracting fpc in $3"
SH;

function host_compiler(): string
{
    return Kiln\Install\NATIVE_COMPILERS[strtolower(php_uname('m'))];
}

/**
 * A packaged Free Pascal of the base's version, in Debian's multiarch layout or upstream's,
 * with no base installation: returns the packaged folder.
 */
function make_packaged(Scratch $s, bool $debian = true): string
{
    $dir = $debian ? "$s->root/usr/lib/" . PACKAGED_TRIPLET . '/fpc/' . VERSION : "$s->root/usr/lib/fpc/" . VERSION;
    write_base_compiler("$dir/" . host_compiler(), VERSION);
    write_file("$dir/msg/errore.msg", "messages\n");
    write_file("$dir/units/x86_64-linux/rtl/system.ppu", "host unit\n");
    write_file($debian ? "$s->root/usr/bin/" . PACKAGED_TRIPLET . '-fpc-' . VERSION : "$s->root/usr/bin/fpc", "#!/bin/sh\n", 0755);
    remove_all($s->base);
    write_fake("$s->bin/dpkg-architecture", FAKE_DPKG_ARCHITECTURE, "$s->dir/fakes");
    write_fake("$s->bin/dpkg-query", FAKE_DPKG_QUERY, "$s->dir/fakes");
    return $dir;
}

/** The links a base set up from $packaged has, and /usr/local/bin's driver link. */
function set_up_links(Scratch $s, string $packaged, bool $debian = true): array
{
    $c = host_compiler();
    return [
        "/$c" => "link $packaged/$c", '/msg' => "link $packaged/msg", '/units' => 'dir',
        '/units/x86_64-linux' => "link $packaged/units/x86_64-linux",
        'driver' => 'link ' . ($debian ? "$s->root/usr/bin/" . PACKAGED_TRIPLET . '-fpc-' . VERSION : "$s->root/usr/bin/fpc"),
    ];
}

$CASES['a missing base is set up from the packaged compiler, once, and removed with what was installed into it'] = function (Scratch $s): void {
    foreach (['Debian\'s multiarch layout' => true, 'upstream\'s layout' => false] as $what => $debian) {
        try {
            remove_all("$s->root/usr/local/bin");
            remove_all("$s->root/usr/lib");
            $packaged = make_packaged($s, $debian);
            $before = [snapshot("$s->root/usr/local"), snapshot("$s->root/usr/lib"), snapshot("$s->root/usr/bin")];
            forget_calls($s);
            $result = $s->run($s->args(['-set_up_base'], ['directory' => '']));
            check_finished($result);
            $title = "Set up the base installation $s->base from " . ($debian ? 'Debian\'s Free Pascal ' . VERSION : 'the Free Pascal ' . VERSION . " in $packaged");
            check_same(['Plan:', "  1. $title", "Step 1 of 1: $title"], array_slice($result[1], 0, 3), 'the plan starts with the setup');
            $links = set_up_links($s, $packaged, $debian);
            $driver = array_pop($links);
            ksort($links);
            check_same($links, base_snapshot($s), 'the base is links to the packaged files and nothing else');
            check_same(['/fpc' => $driver], snapshot("$s->root/usr/local/bin"), '/usr/local/bin gets the driver\'s link');
            check_same([$before[1], $before[2]], [snapshot("$s->root/usr/lib"), snapshot("$s->root/usr/bin")], 'nothing of the package changes');
            $manifest = Kiln\Helper\read_manifest($s->base);
            check_same(['base'], array_keys($manifest), 'the setup is recorded as an installation of its own');

            // The set-up base builds like any other; a second setup finds it.
            forget_calls($s);
            $result = $s->run($s->args(['-set_up_base', '-install', '-symbolic_link']));
            check_finished($result);
            check_same(["The base installation $s->base is there already; it is not set up again.", 'Plan:'], array_slice($result[1], 0, 2), 'the base is found');
            check(!in_array(true, array_map(fn ($l) => str_contains($l, 'Set up the base'), $result[1]), true), 'and not set up again');
            check(in_array('FPC=' . $s->base . '/' . host_compiler(), calls_of($s, 'make')[0]['argv'], true), 'the build uses the base\'s compiler');

            // Removing the cross compiler takes the base Kiln set up with it.
            $result = $s->run($s->args(['-uninstall'], ['directory' => '']));
            check_finished($result);
            check(in_array("  The base installation $s->base that Kiln set up from the packaged Free Pascal is removed with it.", $result[1], true),
                'the log says the base goes too');
            check_same($before, [snapshot("$s->root/usr/local"), snapshot("$s->root/usr/lib"), snapshot("$s->root/usr/bin")], 'everything is as before the setup');
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }

    // One transaction with the build: a driver of the user's is left alone, and a setup
    // through sudo goes through the helper like every other change.
    remove_all("$s->root/usr/lib");
    $packaged = make_packaged($s);
    write_file("$s->root/usr/local/bin/fpc", "mine\n", 0755);
    forget_calls($s);
    $result = $s->run($s->args(['-set_up_base', '-install']), ['KILN_INSTALL_AS_UNPRIVILEGED' => '1']);
    check_finished($result);
    check_same("mine\n", file_get_contents("$s->root/usr/local/bin/fpc"), 'an fpc that is there stays');
    $ops = helper_calls($s);
    check_same(['probe', $s->base], $ops[0], 'the password is checked first');
    check_same(2, count($ops), 'then one call of the helper lands everything: ' . json_encode($ops));
    check_same(['setup', $s->base, $packaged], array_slice($ops[1], 0, 3), 'the helper sets the base up');
    // The compiler, the messages and the units: three links, then what the target lands.
    check_same(['land', 'powerpc-linux'], array_slice($ops[1], 3 + 3 * 3, 2), 'and lands the compiler in the same transaction');

    // After the package's removal the base says it is stale; when the package is back, it works.
    rename("$s->root/usr/lib", "$s->root/usr/lib-removed");
    check_failed($s->run($s->args(['-install'])), "the base installation $s->base was set up by Kiln from the packaged Free Pascal in $packaged,"
        . " which is no longer installed ($packaged/" . host_compiler() . ' is missing)');
    rename("$s->root/usr/lib-removed", "$s->root/usr/lib");
    check_finished($s->run($s->args(['-install'])));

    // Nothing to set up from.
    remove_all("$s->root/usr/local");
    remove_all("$s->root/usr/lib");
    $missing = "$s->root/usr/lib/" . PACKAGED_TRIPLET . '/fpc/' . VERSION . " and $s->root/usr/lib/fpc/" . VERSION;
    check_failed($s->run($s->args(['-set_up_base', '-install'])), 'there is no packaged Free Pascal ' . VERSION
        . " to set up the base installation $s->base from (looked in $missing); install it first");
};

$CASES['the helper links a set-up base only to the packaged compiler\'s own files'] = function (Scratch $s): void {
    $packaged = make_packaged($s);
    $c = host_compiler();
    make_outside($s);
    write_file("$s->dir/outside/$c", "#!/bin/sh\n", 0755);
    $outside = [snapshot("$s->dir/outside"), snapshot("$s->dir/private")];
    $driver = "$s->root/usr/bin/" . PACKAGED_TRIPLET . '-fpc-' . VERSION;
    $fpc = "$s->root/usr/local/bin/fpc";
    $good = ['link', "$packaged/$c", "$s->base/$c"];
    $rows = [
        // [what, packaged folder, entries, what the helper says, setup before]
        ['a compiler elsewhere', $packaged, [['link', "$s->dir/outside/$c", "$s->base/$c"]], "$s->base/$c may only point to $packaged/$c"],
        ['a compiler that is a link out', $packaged, [$good], "$packaged/$c is not a file of the packaged compiler",
            function () use ($s, $packaged, $c) { unlink("$packaged/$c"); symlink("$s->dir/outside/$c", "$packaged/$c"); }],
        ['units out of the folder', $packaged, [['link', "$packaged/units/../../../../..", "$s->base/units/x86_64-linux"]],
            "$s->base/units/x86_64-linux may only point to $packaged/units/x86_64-linux"],
        ['another name in the base', $packaged, [['link', "$packaged/samplecfg", "$s->base/samplecfg"]],
            "the helper may not change $s->base/samplecfg while it sets up a base"],
        ['a copy instead of a link', $packaged, [['tree', "$packaged/msg", "$s->base/msg"]], "the helper may not change $s->base/msg while it sets up a base"],
        ['the cross compiler\'s link', $packaged, [$good, ['link', "$s->base/ppcppc", "$s->root/usr/local/bin/ppcppc"]],
            "the helper may not change $s->root/usr/local/bin/ppcppc while it sets up a base"],
        ['a driver elsewhere', $packaged, [$good, ['link', "$s->bin/git", $fpc]], "$fpc may only point to $driver"],
        ['a folder of another version', "$s->root/usr/lib/" . PACKAGED_TRIPLET . '/fpc/9.9', [$good],
            'a base may only be set up from a packaged Free Pascal ' . VERSION . ", not from $s->root/usr/lib/" . PACKAGED_TRIPLET . '/fpc/9.9'],
        ['a folder outside /usr/lib', "$s->dir/outside", [$good], 'a base may only be set up from a packaged Free Pascal ' . VERSION],
        ['a folder others can change', $packaged, [$good], "$packaged is not a file of the packaged compiler ($packaged can be changed by others than root)",
            fn () => chmod($packaged, 0777)],
        ['a base outside the prefix', $packaged, [['link', "$packaged/$c", "$s->dir/outside/$c"]], "the helper may not change $s->dir/outside/$c while it sets up a base"],
        // What lands with the setup is held in as any installation's is, and stays out of the setup's links.
        ['a file inside a link of the setup', $packaged, [$good, ['link', "$packaged/msg", "$s->base/msg"], ['land', 'powerpc-linux'],
            ['file', "$s->dir/outside/$c", "$s->base/msg/errore.msg"]], "$s->base/msg/errore.msg and $s->base/msg cannot be placed by one transaction"],
        ['the setup\'s compiler replaced', $packaged, [$good, ['land', 'powerpc-linux'], ['file', "$s->dir/outside/$c", "$s->base/$c"]], "$s->base/$c is named twice"],
        ['a file outside the base', $packaged, [$good, ['land', 'powerpc-linux'], ['file', "$s->dir/outside/$c", "$s->dir/outside/evil"]],
            "the helper may not change $s->dir/outside/evil"],
        ['a link of the installation\'s to the packaged files', $packaged, [$good, ['land', 'powerpc-linux'], ['link', "$packaged/msg", "$s->base/msg"]],
            "$s->base/msg may only be a link to a cross tool"],
        ['an installation named as the setup', $packaged, [$good, ['land', 'base'], ['file', "$s->dir/outside/$c", "$s->base/ppcppc"]], 'unknown helper request'],
        ['nothing to land with the setup', $packaged, [$good, ['land', 'powerpc-linux']], 'unknown helper request'],
    ];
    foreach ($rows as $row) {
        [$what, $from, $entries, $said] = $row;
        try {
            if (isset($row[4])) {
                ($row[4])();
            }
            $before = snapshot($s->root);
            [$status, $lines] = $s->run(['setup', $s->base, $from, ...array_merge(...$entries)], [], null, '', Kiln\Install\HELPER_SCRIPT);
            check_same(1, $status, 'refused');
            check(str_contains($lines[1] ?? '', $said), "it says \"$said\": " . implode(' | ', $lines));
            check_same($before, snapshot($s->root), 'nothing changes');
            check(!file_exists($s->base), 'no base is made');
            check_outside_unchanged($s, $outside, $what);
        } finally {
            chmod($packaged, 0755);
            @unlink("$packaged/$c");
            write_base_compiler("$packaged/$c", VERSION);
        }
    }
    [$status, $lines] = $s->run(['setup', $s->base, $packaged, ...$good, 'link', $driver, $fpc], [], null, '', Kiln\Install\HELPER_SCRIPT);
    check_same(0, $status, 'the packaged files are linked: ' . implode(' | ', $lines));
    [$status, $lines] = $s->run(['setup', $s->base, $packaged, ...$good], [], null, '', Kiln\Install\HELPER_SCRIPT);
    check_same([1, "error: the base installation $s->base exists already; it is not set up again"], [$status, $lines[1] ?? ''], 'a base is set up once');

    // Killed in the middle, the setup is undone by the next call, and can then be made.
    remove_all($s->base);
    remove_all("$s->root/usr/local/bin");
    [$status] = $s->run(['setup', $s->base, $packaged, ...$good, 'link', $driver, $fpc], ['KILN_HELPER_STOP_AT' => 'applied-0'], null, '', Kiln\Install\HELPER_SCRIPT);
    check($status !== 0 && is_dir("$s->base/.kiln"), 'the helper was killed in the middle');
    $result = $s->run($s->args(['-set_up_base'], ['directory' => '']));
    check_finished($result);
    check(in_array('  Undoing the interrupted installation base in ' . $s->base . '.', $result[1], true), 'the interruption is undone');
    $links = array_diff_key(set_up_links($s, $packaged), ["driver" => 0]);
    ksort($links);
    check_same($links, base_snapshot($s), "and the base is set up whole: " . implode(" | ", $result[1]));
};

/** What the user sees of a tree: Kiln's own records left out. */
function without_records(array $snapshot): array
{
    return array_filter($snapshot, fn ($p) => !preg_match('#/\.kiln(/|\z)#', $p), ARRAY_FILTER_USE_KEY);
}

$CASES['a set-up base lands with the first compiler in one transaction, and a failure before leaves no base'] = function (Scratch $s): void {
    $packaged = make_packaged($s);
    $c = host_compiler();
    $machine = fn () => [snapshot("$s->root/usr/local"), snapshot("$s->root/usr/lib"), snapshot("$s->root/usr/bin")];
    $before = $machine();
    $result = $s->run($s->args(['-set_up_base', '-install', '-symbolic_link']), ['FAKE_MAKE_STAMPS' => '1']);
    check_finished($result);
    check(in_array("FPC=$packaged/$c", calls_of($s, 'make')[0]['argv'], true), 'the build runs on the packaged compiler before the base exists');
    check_same(1, count(array_filter($result[1], fn ($l) => str_starts_with($l, '  Installed '))), 'one transaction: ' . implode(' | ', $result[1]));
    $manifest = Kiln\Helper\read_manifest($s->base);
    $paths = fn (string $name) => array_column($manifest[$name]['entries'] ?? [], 'path');
    check_same(["$s->base/$c", "$s->base/msg", "$s->base/units/x86_64-linux", "$s->root/usr/local/bin/fpc"], $paths('base'),
        'the setup is recorded as the base\'s own installation');
    check(in_array("$s->base/ppcppc", $paths('powerpc-linux'), true) && !in_array("$s->base/$c", $paths('powerpc-linux'), true),
        'and the compiler as the target\'s');
    // The tree's record is the one the base's link gives: the next run uses the build.
    forget_calls($s);
    $result = $s->run($s->args(['-install']), ['FAKE_MAKE_STAMPS' => '1']);
    check_finished($result);
    check([] !== array_filter($result[1], fn ($l) => str_starts_with($l, '  The tree was built for powerpc-linux by this compiler')
        && str_ends_with($l, 'with the same options; that build is used.')), 'the build is reused: ' . implode(' | ', $result[1]));
    check_finished($s->run($s->args(['-uninstall'], ['directory' => ''])));
    check_same($before, $machine(), 'removing the compiler removes the base Kiln set up with it');

    // The rows build afresh.
    unlink("$s->source/build-stamp.powerpc-linux");
    $dir = "$s->dir/debian-src";
    write_fake("$s->bin/apt-get", FAKE_APT_GET, "$s->dir/fakes");
    write_fake("$s->bin/dpkg-source", FAKE_DPKG_SOURCE, "$s->dir/fakes");
    write_file("$s->root/etc/apt/sources.list", "deb http://deb.debian.org/debian bookworm main\n");
    $rows = [
        // [what, options, extra env, what is done first, the reason, whether anything was built]
        ['the build fails', ['-install'], ['FAKE_MAKE_FAIL_CPU' => 'powerpc'], null, 'make failed while building the compiler', true],
        ['the new compiler fails its check', ['-install'], ['FAKE_CHECK_OUTPUT' => 'Kiln check: wrong'], null,
            'the test program built by the new compiler did not print', true],
        ['the sources are of another version', ['-download', '-install'], ['FAKE_SOURCE_VERSION' => '2.5.0'], null,
            "the sources in $dir are of Free Pascal 2.5.0", false],
        ['the setup\'s check refuses it', ['-install'], [], fn () => chmod($packaged, 0777),
            "$packaged is not a file of the packaged compiler ($packaged can be changed by others than root)", false],
        // The setup's links are written before the landing meets the file in its way.
        ['the landing fails', ['-install'], [], fn () => write_file("$s->root/usr/local/lib/fpc/etc", "a file\n"),
            "$s->root/usr/local/lib/fpc/etc exists and is not a directory", true],
    ];
    foreach ($rows as [$what, $options, $env, $first, $reason, $built]) {
        try {
            remove_all($dir);
            if ($first !== null) {
                $first();
            }
            $before = $machine();
            forget_calls($s);
            $result = $s->run($s->args(['-set_up_base', ...$options], ['directory' => in_array('-download', $options, true) ? $dir : $s->source]), $env);
            check_failed($result, $reason);
            check_failed($result, "; nothing was installed, and the base installation $s->base was not set up.");
            check_same($before, $machine(), 'the machine is as before');
            check(!file_exists($s->base), 'no base is left');
            check_same($built, calls_of($s, 'make') !== [], $built ? 'it failed after the build' : 'nothing was built');
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        } finally {
            chmod($packaged, 0755);
            remove_all("$s->root/usr/local/lib/fpc/etc");
        }
    }
};

$CASES['with several targets, only the first landing carries the setup'] = function (Scratch $s): void {
    $targets = ['--target=powerpc-linux', '--target=aarch64-linux'];
    $rows = [];
    foreach (['both build' => [], 'the first fails' => ['FAKE_MAKE_FAIL_CPU' => 'powerpc']] as $what => $env) {
        // On one processor the builds run one after the other.
        array_push($rows, [$what, $env, false], ["$what, on one processor", $env, true]);
    }
    foreach ($rows as [$what, $env, $oneProcessor]) {
        try {
            remove_all($s->dir);
            $f = new Scratch(dirname($s->dir), basename($s->dir));
            add_target_tools($f, 'aarch64-linux');
            make_packaged($f);
            $before = snapshot("$f->root/usr/local");
            $result = $f->run([...$f->args(['-set_up_base', '-install']), ...$targets], $env + ['KILN_INSTALL_AS_UNPRIVILEGED' => '1'], null,
                PASSWORD_UTF8 . "\n", $oneProcessor ? one_processor_starter($f) : null);
            // Built one after the other, the job stops at the first failure; built at the same time, the other lands.
            $atOnce = in_array(true, array_map(fn ($t) => str_ends_with($t, '(at the same time)'), plan_titles($result[1])), true);
            $landed = $env === [] ? ['powerpc-linux', 'aarch64-linux'] : ($atOnce ? ['aarch64-linux'] : []);
            $env === [] ? check_finished($result) : check_failed($result, 'make failed while building the compiler');
            $landings = array_values(array_filter(helper_calls($f), fn ($op) => $op[0] !== 'probe'));
            check_same(array_map(fn ($t) => $t === $landed[0] ? 'setup' : 'land', $landed), array_column($landings, 0),
                'the first landing sets the base up, the others land into it: ' . implode(' | ', $result[1]));
            check_same($landed, array_map(fn ($op) => $op[0] === 'land' ? $op[2] : $op[array_search('land', array_slice($op, 3), true) + 4], $landings),
                'each target in its own landing');
            check_same($landed === [] ? [] : ['base', ...$landed], array_keys(Kiln\Helper\read_manifest($f->base)), 'the manifest records each');
            if ($landed === []) {
                check_same($before, snapshot("$f->root/usr/local"), 'with nothing landed there is no base');
                continue;
            }
            check_finished($f->run([...$f->args(['-uninstall'], ['directory' => '']), ...array_map(fn ($t) => "--target=$t", $landed)]));
            check_same($before, snapshot("$f->root/usr/local"), 'removing them all removes the base');
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }
};

$CASES['a set-up landing interrupted at any point leaves no base, or the base with its compiler'] = function (Scratch $s): void {
    make_packaged($s);
    $args = $s->args(['-set_up_base', '-install', '-symbolic_link']);
    $before = snapshot("$s->root/usr/local");
    check_finished($s->run($args));
    $after = without_records(snapshot("$s->root/usr/local"));
    check_finished($s->run($s->args(['-uninstall'], ['directory' => ''])));
    // The setup's four links come first (the driver's is the fourth), then the target's eight.
    foreach (['prepared-0', 'prepared-3', 'prepared-4', 'prepared-11', 'applied-0', 'applied-3', 'applied-4', 'applied-11', 'committed'] as $point) {
        try {
            check_same($before, snapshot("$s->root/usr/local"), 'it starts from no base');
            $result = $s->run($args, ['KILN_HELPER_STOP_AT' => $point]);
            check_failed($result, "; the base installation $s->base is not set up, and the next run first undoes or completes the interrupted transaction.");
            [$status, $lines] = $s->run(['probe', $s->base], [], null, '', Kiln\Install\HELPER_SCRIPT);
            check_same(0, $status, 'the next helper call recovers: ' . implode(' | ', $lines));
            $committed = $point === 'committed';
            check_same(($committed ? 'Completing' : 'Undoing') . " the interrupted installation base and powerpc-linux in $s->base.", $lines[1] ?? '',
                'the recovery names both installations');
            if ($committed) {
                check_same($after, without_records(snapshot("$s->root/usr/local")), 'after the commit, exactly the new state');
                check_finished($s->run($s->args(['-uninstall'], ['directory' => ''])));
            }
            check_same($before, snapshot("$s->root/usr/local"), $committed ? 'and its removal takes everything' : 'before the commit, no base at all');
            // From there the job runs as if nothing had happened.
            check_finished($s->run($args));
            check_same($after, without_records(snapshot("$s->root/usr/local")), 'the next run sets the base up whole');
            check_finished($s->run($s->args(['-uninstall'], ['directory' => ''])));
        } catch (CheckFailed $e) {
            throw new CheckFailed("$point: " . $e->getMessage());
        }
    }
    // A cancel while the landing is under way puts everything back at once, the base's folder too.
    $result = $s->run($args, ['KILN_HELPER_PAUSE_AT' => 'applied-4'], function (int $pid) use ($s): void {
        for ($i = 0; $i < 1000 && !is_dir("$s->base/units/powerpc-linux"); $i++) {
            usleep(10000);
        }
        posix_kill($pid, SIGHUP);
    });
    check_failed($result, 'cancelled');
    check_same($before, snapshot("$s->root/usr/local"), 'a cancelled landing leaves no base');
};

$CASES['download fetches Debian\'s source package for a Debian base, and clones otherwise'] = function (Scratch $s): void {
    write_fake("$s->bin/apt-get", FAKE_APT_GET, "$s->dir/fakes");
    write_fake("$s->bin/dpkg-source", FAKE_DPKG_SOURCE, "$s->dir/fakes");
    write_file("$s->root/etc/apt/sources.list", "# a comment\ndeb http://deb.debian.org/debian bookworm main\n deb [signed-by=/k.gpg] http://security.debian.org/debian-security bookworm-security main\ndeb-src http://old/ x main\n");
    write_file("$s->root/etc/apt/sources.list.d/debian.sources", "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb\nURIs: http://off/\nSuites: x\nComponents: main\nEnabled: no\n");
    $packaged = make_packaged($s);
    $etc = snapshot("$s->root/etc");
    $dir = "$s->dir/debian-src";
    $result = $s->run($s->args(['-set_up_base', '-download', '-install'], ['directory' => $dir]));
    check_finished($result);
    $title = "Download Debian's source package fpc " . PACKAGED_VERSION . " into $dir";
    check_same("  2. $title", $result[1][2], 'the plan says where the sources come from');
    check(in_array('  The base compiler is Debian\'s Free Pascal ' . PACKAGED_VERSION . ' (package fp-compiler-' . VERSION . '), so its source package fpc '
        . PACKAGED_VERSION . ' is downloaded with apt-get.', $result[1], true), 'the log says which');
    $apt = calls_of($s, 'apt-get');
    check_same([['update'], ['source', '--download-only', 'fpc=' . PACKAGED_VERSION]], array_map(fn ($c) => array_slice($c['argv'], 11), $apt), 'apt updates its private lists, then fetches exactly that version');
    foreach ($apt[0]['argv'] as $arg) {
        check(!preg_match('#^Dir::.*=' . preg_quote("$s->root/etc", '#') . '#', $arg), "apt's configuration is a private one: $arg");
    }
    check_same("deb-src http://deb.debian.org/debian bookworm main\ndeb-src [signed-by=/k.gpg] http://security.debian.org/debian-security bookworm-security main\ndeb-src http://old/ x main\n",
        (string) @file_get_contents($apt[0]['rec'] . '.list'), 'one-line sources become one-line deb-src entries');
    check_same("Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n",
        (string) @file_get_contents($apt[0]['rec'] . '.parts'), 'deb822 stanzas become deb-src stanzas, their keys kept, disabled ones left out');
    check_same($etc, snapshot("$s->root/etc"), '/etc is never changed');
    check_same("'" . PACKAGED_VERSION . "'\n", (string) @file_get_contents("$dir/compiler/version.inc"), 'the tree is prepared as Debian\'s build prepares it');
    check(is_file("$dir/Makefile") && !file_exists("$dir/fpcsrc"), 'the compiler tree is the chosen directory');
    check_same([], glob("$s->dir/.kiln-source-*") ?: [], 'the unpacked package leaves nothing beside it');
    check(!in_array('git', $s->tools(), true), 'nothing is cloned');
    check(is_file("$s->base/ppcppc"), 'and the compiler is built from it');

    // Sources of another version end the job before any build.
    remove_all($dir);
    forget_calls($s);
    $result = $s->run($s->args(['-download', '-install'], ['directory' => $dir]), ['FAKE_SOURCE_VERSION' => '2.5.0']);
    check_failed($result, "the sources in $dir are of Free Pascal 2.5.0, but the base installation $s->base has Free Pascal " . VERSION);
    check_same([], calls_of($s, 'make'), 'nothing was built');

    // Without apt's sources there is nothing to fetch from; a base that is not Debian's clones.
    remove_all($dir);
    remove_all("$s->root/etc/apt");
    check_failed($s->run($s->args(['-download'], ['directory' => $dir])), "there is no apt source in $s->root/etc/apt");
    remove_all($s->base);
    remove_all("$s->root/usr/local/bin");
    remove_all("$s->root/usr/lib");
    write_base_compiler("$s->base/ppc386", VERSION);
    $result = $s->run($s->args(['-download'], ['directory' => $dir]));
    check_finished($result);
    check(in_array('  The base compiler is not Debian\'s packaged Free Pascal, so the sources are cloned from ' . Kiln\Install\SOURCE_REPOSITORY . '.', $result[1], true),
        'the log says the sources are cloned');
};

$CASES['the tests fetch Debian\'s source package with the script\'s own code'] = function (Scratch $s): void {
    write_fake("$s->bin/apt-get", FAKE_APT_GET, "$s->dir/fakes");
    write_fake("$s->bin/dpkg-source", FAKE_DPKG_SOURCE, "$s->dir/fakes");
    write_file("$s->root/etc/apt/sources.list", "deb http://deb.debian.org/debian bookworm main\n");
    $cache = "$s->dir/cache";
    [$status, $lines] = $s->run(['--debian_source', PACKAGED_VERSION, "$s->dir/tree"], ['KILN_INSTALL_SOURCE_CACHE' => $cache]);
    check_same([0, 'Fetched Debian\'s source package fpc=' . PACKAGED_VERSION . " into $s->dir/tree."], [$status, final_line($lines)], implode(' | ', $lines));
    check(is_file("$cache/downloads/fpc_" . PACKAGED_VERSION . '.dsc'), 'the download stays in the cache');
    check_same("'" . PACKAGED_VERSION . "'\n", (string) @file_get_contents("$s->dir/tree/compiler/version.inc"), 'the tree is prepared');
    [$status, $lines] = $s->run(['--debian_source', PACKAGED_VERSION, 'relative'], []);
    check_same(1, $status, 'a relative directory is refused: ' . implode(' | ', $lines));
};

// ---------------------------------------------------------------------------------
// The script in German: what a user with a German locale reads, and what the window reads
// back through the same catalogue.

/**
 * The script as a German catalogue beside it makes it speak: a copy of it with the po
 * file compiled in, made once. The catalogue is the source tree's, so the suite needs no
 * build of it.
 */
function german_script(string $top): string
{
    global $SCRIPT;
    $copy = "$top/german-script";
    if (!is_file("$copy/install.php")) {
        $from = dirname($SCRIPT);
        foreach (['install.php', 'kiln-helper.php', ...array_map(fn ($p) => 'install/' . basename($p), glob("$from/install/*.php"))] as $file) {
            write_file("$copy/$file", file_get_contents("$from/$file"));
        }
        $msgfmt = trim((string) shell_exec('command -v msgfmt'));
        check($msgfmt !== '', 'msgfmt (gettext) is there to compile the catalogue');
        mkdir_for("$copy/locale/de/LC_MESSAGES/kiln.mo");
        exec(escapeshellarg($msgfmt) . ' --check -o ' . escapeshellarg("$copy/locale/de/LC_MESSAGES/kiln.mo") . ' '
            . escapeshellarg(__DIR__ . '/../../po/de.po') . ' 2>&1', $out, $status);
        check($status === 0, 'the German catalogue compiles: ' . implode(' | ', $out));
    }
    return "$copy/install.php";
}

/** The German catalogue's texts, by their English ones. */
function german_catalogue(): array
{
    static $texts = null;
    if ($texts !== null) {
        return $texts;
    }
    $texts = [];
    $unquote = fn (string $s) => stripcslashes($s);
    $entry = [];
    $field = null;
    $lines = file(__DIR__ . '/../../po/de.po', FILE_IGNORE_NEW_LINES);
    $lines[] = '';
    foreach ($lines as $line) {
        if (preg_match('/^(msgid|msgstr|msgid_plural|msgstr\[\d+\]) "(.*)"$/', $line, $m)) {
            $field = $m[1];
            $entry[$field] = $unquote($m[2]);
        } elseif ($field !== null && preg_match('/^"(.*)"$/', $line, $m)) {
            $entry[$field] .= $unquote($m[1]);
        } elseif (trim($line) === '') {
            if (($entry['msgid'] ?? '') !== '' && isset($entry['msgstr'])) {
                $texts[$entry['msgid']] = $entry['msgstr'];
            }
            $entry = [];
            $field = null;
        }
    }
    return $texts;
}

/** The script's own texts: every literal it hands to _() or N_(), longest first. */
function script_texts(): array
{
    global $SCRIPT;
    static $texts = null;
    if ($texts === null) {
        $texts = [];
        foreach ([$SCRIPT, ...glob(dirname($SCRIPT) . '/install/*.php')] as $file) {
            preg_match_all("/\\bN?_\\('((?:[^'\\\\]|\\\\.)*)'\\)/", file_get_contents($file), $m);
            foreach ($m[1] as $literal) {
                $texts[str_replace(["\\'", '\\\\'], ["'", '\\'], $literal)] = true;
            }
        }
        $texts = array_keys($texts);
        // The one with the most words of its own decides where several would read a line.
        usort($texts, fn ($a, $b) => strlen(preg_replace('/%(\d+\$)?(\.\d)?[sdxf]/', '', $b)) <=> strlen(preg_replace('/%(\d+\$)?(\.\d)?[sdxf]/', '', $a)));
    }
    return $texts;
}

/**
 * The arguments $line was printed with through the printf format $format, or null. Each
 * argument reaches as far as the text after it first appears, or else as far as it last
 * does: the script never splits what it puts in parentheses.
 */
function format_arguments(string $format, string $line): ?array
{
    // A full stop after a last argument is the verdict's, not the argument's.
    if (preg_match('/%(\d+\$)?s\z/', $format) && str_ends_with($line, '.')) {
        return null;
    }
    foreach (['(.*?)', '(.*)'] as $text) {
        $pattern = '';
        $order = [];
        $next = 0;
        foreach (preg_split('/(%%|%(?:\d+\$)?(?:\.\d)?[sdxf])/', $format, -1, PREG_SPLIT_DELIM_CAPTURE) as $i => $part) {
            if ($i % 2 === 0) {
                $pattern .= preg_quote($part, '/');
            } elseif ($part === '%%') {
                $pattern .= '%';
            } else {
                preg_match('/^%(?:(\d+)\$)?(?:\.\d)?([sdxf])$/', $part, $m);
                $order[] = $m[1] !== '' ? (int) $m[1] - 1 : $next++;
                $pattern .= ['s' => $text, 'd' => '(-?\d+)', 'x' => '([0-9a-f]+)', 'f' => '(-?\d+\.\d+)'][$m[2]];
            }
        }
        if (!preg_match('/^' . $pattern . '\z/s', $line, $m)) {
            return null;
        }
        $arguments = [];
        foreach ($order as $i => $position) {
            $arguments[$position] = $m[$i + 1];
        }
        if (array_filter($arguments, fn ($a) => !balanced($a)) === []) {
            ksort($arguments);
            return $arguments;
        }
    }
    return null;
}

/** Whether each parenthesis of $text closes in it, after it opened. */
function balanced(string $text): bool
{
    $depth = 0;
    foreach (str_split(preg_replace('/[^()]/', '', $text)) as $c) {
        $depth += $c === '(' ? 1 : -1;
        if ($depth < 0) {
            return false;
        }
    }
    return $depth === 0;
}

/** A printf format filled with arguments that are already text. */
function fill_format(string $format, array $arguments): string
{
    $next = 0;
    return preg_replace_callback('/%%|%(?:(\d+)\$)?(?:\.\d)?[sdxf]/', function (array $m) use ($arguments, &$next): string {
        if ($m[0] === '%%') {
            return '%';
        }
        return (string) ($arguments[($m[1] ?? '') !== '' ? (int) $m[1] - 1 : $next++] ?? '');
    }, $format);
}

/**
 * What the script prints in German for a text it printed in English: the catalogue's
 * sentence for the script's format that reads it, filled with its arguments in German in
 * turn; a text of none of its formats (a tool's line, a path) as it is.
 */
function german_of(string $english, int $depth = 0): string
{
    if ($english === '' || $depth > 4 || preg_match('/^-?\d+(\.\d+)?\z/', $english)) {
        return $english;
    }
    $catalogue = german_catalogue();
    foreach (script_texts() as $format) {
        $arguments = format_arguments($format, $english);
        if ($arguments !== null && isset($catalogue[$format])) {
            return fill_format($catalogue[$format], array_map(fn ($a) => german_of($a, $depth + 1), $arguments));
        }
    }
    // A reason in a verdict ends with a full stop of its own.
    if (str_ends_with($english, '.') && ($inner = german_of(substr($english, 0, -1), $depth)) !== substr($english, 0, -1)) {
        return $inner . '.';
    }
    // A list the script joins with its " and ".
    if (in_array(' and ', script_texts(), true) && str_contains($english, ' and ')) {
        return implode($catalogue[' and '], array_map(fn ($p) => german_of($p, $depth + 1), explode(' and ', $english)));
    }
    return $english;
}

/** An output line in German: its indent, a build's "[target] " and a plan's number kept. */
function german_line(string $english): string
{
    preg_match('/^(\s*(?:\[[^\] ]+\] )?(?:\d+\. )?)(.*)$/s', $english, $m);
    return $m[1] . german_of($m[2]);
}

$CASES['in German every line of the script is a German sentence, the one its English line is'] = function (Scratch $s): void {
    $german = german_script(dirname($s->dir));
    $dir = "$s->dir/debian-src";
    $rows = [
        // [what, setup, options, env, German lines the log has (… for what may differ)]
        ['a build that fails, after its serial retry', null, ['-install'], ['FAKE_MAKE_STATUS' => '2'],
            ['Installation fehlgeschlagen: make ist beim Erstellen des Compilers gescheitert (Status 2).']],
        ['a build used again', function (Scratch $f) {
            write_base_compiler("$f->base/ppc386", VERSION);
            check_finished($f->run($f->args(['-install']), ['FAKE_MAKE_STAMPS' => '1']));
        }, ['-install'], ['FAKE_MAKE_STAMPS' => '1'],
            ['  Der Baum wurde von diesem Compiler (Version 2.4.0, sha256 …) mit denselben Optionen für powerpc-linux erstellt; dieser Build wird verwendet.']],
        ['a build made again by another compiler', function (Scratch $f) {
            write_base_compiler("$f->base/ppc386", VERSION);
            check_finished($f->run($f->args(['-install']), ['FAKE_MAKE_STAMPS' => '1']));
            write_base_compiler("$f->base/ppc386", VERSION, "# rebuilt\n");
        }, ['-install'], ['FAKE_MAKE_STAMPS' => '1'],
            ['  Die Version des Basis-Compilers (2.4.0) ist nicht die des Baums (unbekannt), daher wird zuerst ein nativer Compiler des Baums erstellt.']],
        ['a clone', fn (Scratch $f) => remove_all($f->source), ['-download'], [],
            ['  1. Die Compiler-Quellen nach … herunterladen',
                '  Der Basis-Compiler ist nicht Debians paketiertes Free Pascal, daher werden die Quellen von … geklont.']],
        ['no headers', fn (Scratch $f) => remove_all("$f->source/headers"), ['-copy_headers'], [],
            ['Installation fehlgeschlagen: die Header wurden in …/headers nicht gefunden.']],
        ['no packaged Free Pascal to set the base up from', function (Scratch $f) {
            remove_all("$f->root/usr/local");
            write_fake("$f->bin/dpkg-architecture", FAKE_DPKG_ARCHITECTURE, "$f->dir/fakes");
        }, ['-set_up_base', '-install'], [],
            ['Installation fehlgeschlagen: es gibt kein paketiertes Free Pascal 2.4.0, aus dem die Basisinstallation … eingerichtet werden könnte (gesucht in … und …); es zuerst installieren (Debian: apt install fpc).']],
        ['Debian\'s sources of another version', function (Scratch $f) {
            write_fake("$f->bin/apt-get", FAKE_APT_GET, "$f->dir/fakes");
            write_fake("$f->bin/dpkg-source", FAKE_DPKG_SOURCE, "$f->dir/fakes");
            write_file("$f->root/etc/apt/sources.list", "deb http://deb.debian.org/debian bookworm main\n");
            make_packaged($f);
            check_finished($f->run($f->args(['-set_up_base'], ['directory' => ''])));
        }, ['-download', '-install'], ['FAKE_SOURCE_VERSION' => '2.5.0'],
            ['  1. Debians Quellpaket fpc ' . PACKAGED_VERSION . ' nach … herunterladen',
                '  Der Basis-Compiler ist Debians Free Pascal ' . PACKAGED_VERSION . ' (Paket fp-compiler-2.4.0), daher wird sein Quellpaket fpc ' . PACKAGED_VERSION . ' mit apt-get heruntergeladen.',
                'Installation fehlgeschlagen: die Quellen in … sind von Free Pascal 2.5.0, aber … von 2.4.0 erstellt werden; es wurde nichts erstellt.']],
        ['two targets, the second failing', fn (Scratch $f) => add_target_tools($f, 'aarch64-linux'), ['-install', '--target=powerpc-linux', '--target=aarch64-linux'],
            ['FAKE_MAKE_FAIL_CPU' => 'aarch64'], ['  …. Den Compiler ppca64 für aarch64-linux … installieren',
                'Installation fehlgeschlagen: make ist beim Erstellen des Compilers gescheitert (Status 2) (aarch64-linux; powerpc-linux, …).']],
    ];
    // What differs from one run to the next: the time a copy took, the private folders' names,
    // and the order in which builds beside each other print their lines.
    $steady = function (array $lines): array {
        $lines = preg_replace(['/\d+\.\d s\b/', '/(\d+-)?[0-9a-f]{16}/'], ['N s', 'X'], $lines);
        sort($lines);
        return $lines;
    };
    foreach ($rows as [$what, $setup, $options, $env, $said]) {
        try {
            $outputs = [];
            foreach (['English' => [null, []], 'German' => [$german, ['LC_ALL' => 'C.UTF-8', 'LANGUAGE' => 'de']]] as $language => [$script, $locale]) {
                remove_all($s->dir);
                $f = new Scratch(dirname($s->dir), basename($s->dir));
                if ($setup !== null) {
                    $setup($f);
                }
                $args = array_map(fn ($a) => $a === '--directory=' . $f->source && $what === 'Debian\'s sources of another version' ? "--directory=$dir" : $a,
                    $f->args($options));
                [$status, $lines] = $f->run($args, $env + $locale, null, PASSWORD_UTF8 . "\n", $script);
                $outputs[$language] = [$status, $lines];
            }
            [$status, $english] = $outputs['English'];
            [$germanStatus, $lines] = $outputs['German'];
            check_same($status, $germanStatus, 'the same exit status');
            check_same($steady(array_map('german_line', $english)), $steady($lines), 'each line is the German of its English one');
            $translated = array_diff($lines, $english);
            foreach ($translated as $line) {
                // Paths and tools' names aside, no English word is left in a German sentence.
                check(!preg_match('/(?<![\w\/.=-])(the|was|were|while|into|not|found|failed|built|with|from|of|is|are|and|so)(?![\w\/.-])/', $line),
                    "no English in the German line: $line");
            }
            check($translated !== [], 'the script\'s own lines are German: ' . implode(' | ', $lines));
            foreach ($said as $line) {
                $pattern = '/^' . implode('.*', array_map(fn ($p) => preg_quote($p, '/'), explode('…', $line))) . '\z/u';
                check(preg_grep($pattern, $lines) !== [], "the log has \"$line\": " . implode(' | ', $lines));
            }
        } catch (CheckFailed $e) {
            throw new CheckFailed("$what: " . $e->getMessage());
        }
    }
};

// ---------------------------------------------------------------------------------

$top = sys_get_temp_dir() . '/kiln-install-test-' . getmypid();
remove_all($top);
mkdir($top, 0700);
$failed = 0;
$ran = 0;
$n = 0;
try {
    foreach ($CASES as $name => $case) {
        $n++;
        if ($FILTER !== '' && !str_contains($name, $FILTER)) {
            continue;
        }
        $ran++;
        $scratch = new Scratch($top, "case$n");
        try {
            $case($scratch);
            echo "ok - $name\n";
        } catch (Throwable $e) {
            $failed++;
            echo "not ok - $name: " . $e->getMessage() . "\n";
            if (!$e instanceof CheckFailed) {
                echo $e->getTraceAsString(), "\n";
            }
        }
        remove_all($scratch->dir);
    }
} finally {
    remove_all($top);
}
echo "$ran cases, $failed failed\n";
exit($failed === 0 && $ran > 0 ? 0 : 1);
