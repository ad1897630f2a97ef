<?php
// Installs a PowerPC cross compiler into an existing compiler installation under
// /usr/local/lib/fpc/<version>. Run by the installer window as
//   php install.php [-download] [-install] [-iphone] [-symbolic_link] [-copy_headers]
//       --password_stdin --compiler_target=ppcppc --base_version=... --directory=...
// with every value in Mac OS Roman, and the administrator password, in UTF-8, as the first
// line of standard input: an argument would show it to every user of the machine. Output
// is line-oriented because the window shows each line; the last line always says whether
// the installation succeeded.

declare(strict_types=1);

namespace Kiln\Install;

const SOURCE_REPOSITORY = 'https://gitlab.com/freepascal.org/fpc/source.git';

const BASE_PREFIX = '/usr/local/lib/fpc/';
const LINK_DIRECTORY = '/usr/local/bin';
const SUDO_PATH = '/usr/bin/sudo';

// Where the iPhone interface units and the headers live in the source directory, and
// where they go in the base installation.
const IPHONE_UNITS_SOURCE = 'iphone/units';
const IPHONE_UNITS_TARGET = 'units/iphone';
const HEADERS_SOURCE = 'headers';
const HEADERS_TARGET = 'headers';

// Relocates /usr/local and /usr/bin/sudo under a scratch root, for tests only.
const ROOT_VARIABLE = 'KILN_INSTALL_ROOT';
// Honoured only together with ROOT_VARIABLE: treat every target as not writable, so the
// sudo path can be exercised by a test that runs as root; and slow copies down.
const UNPRIVILEGED_VARIABLE = 'KILN_INSTALL_AS_UNPRIVILEGED';
const COPY_DELAY_VARIABLE = 'KILN_INSTALL_COPY_DELAY_MS';
// Honoured only together with ROOT_VARIABLE: where -download clones from.
const REPOSITORY_VARIABLE = 'KILN_INSTALL_SOURCE_REPOSITORY';

// The check of a new compiler: a program that needs the units most programs use.
const CHECK_PROGRAM = <<<'PAS'
program kilncheck;
uses SysUtils, Classes;
var
  Lines: TStringList;
begin
  Lines := TStringList.Create;
  Lines.Add('Kiln check: ' + LowerCase({$I %FPCTARGETCPU%}));
  Lines.Add(IntToStr(6 * StrToInt('7')));
  WriteLn(Lines[0], ' ', Lines[1]);
  Lines.Free;
end.
PAS;
const CHECK_OUTPUT = 'Kiln check: %s 42';
const QEMU_NAMES = ['powerpc' => 'ppc'];

const HELPER_FLAG = '--kiln-helper';
const PASSWORD_FLAG = '--password_stdin';
// How long the password line may keep the script waiting; the window writes it at launch.
const PASSWORD_WAIT_SECONDS = 30;
// First line of a helper run under sudo: seeing it proves the password was accepted.
const HELPER_STARTED = 'kiln-helper: started';

const PARTIAL_PREFIX = '.kiln-part-';
const COPY_CHUNK = 65536;

// Compiler names of a base installation, in order of preference after the host's own.
const NATIVE_COMPILERS = [
    'x86_64' => 'ppcx64', 'amd64' => 'ppcx64', 'i386' => 'ppc386', 'i486' => 'ppc386',
    'i586' => 'ppc386', 'i686' => 'ppc386', 'aarch64' => 'ppca64', 'arm64' => 'ppca64',
    'ppc' => 'ppcppc', 'powerpc' => 'ppcppc', 'ppc64' => 'ppcppc64', 'armv7l' => 'ppcarm',
];
const COMPILER_TARGETS = ['ppcppc' => 'powerpc'];
// The cross binutils the build and the installed compiler use, and where Debian has them.
const CROSS_BINUTILS = [
    'powerpc' => ['prefixes' => ['powerpc-linux-gnu-', 'powerpc-linux-'], 'package' => 'binutils-powerpc-linux-gnu'],
];
// The tools the installed compiler looks for by the standard configuration's names
// (<cpu>-<os>-), first in its own directory: links there reach the binutils found here.
const COMPILER_BINUTILS = ['as', 'ld', 'ld.bfd', 'ar', 'objcopy', 'strip'];

final class Failure extends \RuntimeException
{
}

/** Apple's current Mac OS Roman mapping: byte value => Unicode code point. */
function macroman_table(): array
{
    static $table = null;
    if ($table === null) {
        $table = array_merge(range(0x00, 0x7F), [
            0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
            0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
            0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
            0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
            0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
            0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
            0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
            0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
            0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
            0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
            0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
            0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
            0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
            0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
            0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
            0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
        ]);
    }
    return $table;
}

function utf8_encode_code_point(int $cp): string
{
    if ($cp < 0x80) {
        return chr($cp);
    }
    if ($cp < 0x800) {
        return chr(0xC0 | ($cp >> 6)) . chr(0x80 | ($cp & 0x3F));
    }
    return chr(0xE0 | ($cp >> 12)) . chr(0x80 | (($cp >> 6) & 0x3F)) . chr(0x80 | ($cp & 0x3F));
}

function macroman_to_utf8(string $bytes): string
{
    static $upper = null;
    if ($upper === null) {
        $upper = [];
        foreach (array_slice(macroman_table(), 0x80, 0x80, true) as $byte => $cp) {
            $upper[chr($byte)] = utf8_encode_code_point($cp);
        }
    }
    return strtr($bytes, $upper);
}

// ---------------------------------------------------------------------------------
// Output

/**
 * Prints one output line. Its control characters (but tabs) are escaped, so that a value
 * the user gave, a path made from one or a tool's stray byte can neither start a line of
 * its own (the final verdict must be the last line and the only one of its kind) nor steer
 * the terminal that shows the log.
 */
function say(string $line): void
{
    fwrite(STDOUT, addcslashes($line, "\0..\10\12..\37\177") . "\n");
    fflush(STDOUT);
}

/** Passes a tool's output on as clean, non-empty, valid UTF-8 lines. */
function relay(string $text, string $indent = '  '): void
{
    foreach (preg_split('/\r\n|\r|\n/', $text) as $line) {
        $line = rtrim($line);
        if ($line === '') {
            continue;
        }
        if (!preg_match('//u', $line)) {
            $line = htmlspecialchars_decode(htmlspecialchars($line, ENT_SUBSTITUTE | ENT_NOQUOTES), ENT_NOQUOTES);
        }
        say($indent . $line);
    }
}

// ---------------------------------------------------------------------------------
// Cleanup of partial work, also on cancel

final class Cleanup
{
    /** @var array<string, true> */
    private static array $files = [];
    /** @var array<string, true> */
    private static array $trees = [];

    public static function addFile(string $path): void
    {
        self::$files[$path] = true;
    }

    public static function forgetFile(string $path): void
    {
        unset(self::$files[$path]);
    }

    public static function addTree(string $path): void
    {
        self::$trees[$path] = true;
    }

    public static function forgetTree(string $path): void
    {
        unset(self::$trees[$path]);
    }

    public static function run(): void
    {
        foreach (array_keys(self::$files) as $path) {
            if (is_link($path) || is_file($path)) {
                @unlink($path);
            }
        }
        self::$files = [];
        foreach (array_keys(self::$trees) as $path) {
            remove_tree($path);
        }
        self::$trees = [];
    }
}

function install_cancel_handlers(): void
{
    // Without pcntl an abrupt end can leave a temporary file under its temporary name;
    // the next copy into that directory sweeps it away. Targets are never half-written.
    if (!function_exists('pcntl_async_signals')) {
        return;
    }
    pcntl_async_signals(true);
    $handler = static function (int $signal): void {
        Cleanup::run();
        say('Installation failed: cancelled.');
        exit(1);
    };
    foreach ([SIGABRT, SIGTERM, SIGINT, SIGHUP] as $signal) {
        pcntl_signal($signal, $handler);
    }
    // The window sends SIGSEGV right after SIGABRT, which would cut the clean-up short.
    // Blocked, it waits; a real fault still ends the process, where a handler would make
    // the faulting instruction run again forever.
    if (function_exists('pcntl_sigprocmask')) {
        pcntl_sigprocmask(SIG_BLOCK, [SIGSEGV]);
    }
}

function remove_tree(string $path): void
{
    if (is_link($path) || is_file($path)) {
        @unlink($path);
        return;
    }
    if (!is_dir($path)) {
        return;
    }
    foreach (scandir($path) ?: [] as $name) {
        if ($name !== '.' && $name !== '..') {
            remove_tree($path . '/' . $name);
        }
    }
    @rmdir($path);
}

// ---------------------------------------------------------------------------------
// Settings and arguments

final class Settings
{
    public string $root = '';
    public bool $forceUnprivileged = false;
    public int $copyDelayMs = 0;
    public string $repository = SOURCE_REPOSITORY;

    public static function fromEnvironment(): self
    {
        $settings = new self();
        $root = getenv(ROOT_VARIABLE);
        if ($root === false || $root === '') {
            return $settings;
        }
        if ($root[0] !== '/') {
            throw new Failure(ROOT_VARIABLE . ' must be an absolute path');
        }
        $settings->root = rtrim($root, '/');
        $settings->forceUnprivileged = getenv(UNPRIVILEGED_VARIABLE) === '1';
        $settings->copyDelayMs = max(0, (int) getenv(COPY_DELAY_VARIABLE));
        $repository = getenv(REPOSITORY_VARIABLE);
        if ($repository !== false && $repository !== '') {
            $settings->repository = $repository;
        }
        return $settings;
    }

    public function path(string $absolute): string
    {
        return $this->root . $absolute;
    }

    public function writable(string $path): bool
    {
        return !$this->forceUnprivileged && is_writable($path);
    }
}

final class Request
{
    public bool $download = false;
    public bool $install = false;
    public bool $iphone = false;
    public bool $symbolicLink = false;
    public bool $copyHeaders = false;
    public ?string $password = null;
    public string $compilerTarget = '';
    public string $baseVersion = '';
    public string $directory = '';
    public bool $directoryGiven = false;

    public function anyStep(): bool
    {
        return $this->download || $this->install || $this->iphone || $this->symbolicLink || $this->copyHeaders;
    }
}

/** @param list<string> $args the arguments after the script path, in Mac OS Roman */
function parse_arguments(array $args): Request
{
    $request = new Request();
    $words = ['-download' => 'download', '-install' => 'install', '-iphone' => 'iphone',
        '-symbolic_link' => 'symbolicLink', '-copy_headers' => 'copyHeaders'];
    $seen = [];
    foreach ($args as $arg) {
        if (isset($words[$arg])) {
            $request->{$words[$arg]} = true;
            continue;
        }
        if ($arg === PASSWORD_FLAG) {
            continue;
        }
        $eq = strpos($arg, '=');
        $name = $eq === false ? $arg : substr($arg, 0, $eq + 1);
        if ($name === '--password=') {
            throw new Failure('the password must come on standard input (' . PASSWORD_FLAG . '), never as an argument');
        }
        if (!in_array($name, ['--compiler_target=', '--base_version=', '--directory='], true)) {
            // Only the name: a stray argument could hold anything, the password included.
            throw new Failure('unknown argument "' . macroman_to_utf8($name) . '"');
        }
        if (isset($seen[$name])) {
            throw new Failure('the argument ' . $name . ' was given twice');
        }
        $seen[$name] = true;
        $value = macroman_to_utf8(substr($arg, $eq + 1));
        switch ($name) {
            case '--compiler_target=':
                $request->compilerTarget = $value;
                break;
            case '--base_version=':
                $request->baseVersion = $value;
                break;
            case '--directory=':
                $request->directory = $value;
                $request->directoryGiven = true;
                break;
        }
    }
    return $request;
}

/**
 * Takes the password from the first line of standard input and closes it, so that nothing
 * the script starts can read it there. Text already waiting after that line means the
 * password itself held a line break; it is kept, for the check that refuses it. Null when
 * no line comes: standard input closed, empty, or silent for PASSWORD_WAIT_SECONDS.
 */
function read_password_line(): ?string
{
    $in = defined('STDIN') ? STDIN : @fopen('php://stdin', 'rb');
    if (!is_resource($in)) {
        return null;
    }
    stream_set_blocking($in, false);
    $line = '';
    $deadline = microtime(true) + PASSWORD_WAIT_SECONDS;
    while (!str_contains($line, "\n")) {
        $read = [$in];
        $none = null;
        $left = $deadline - microtime(true);
        if ($left <= 0 || @stream_select($read, $none, $none, (int) $left, (int) (fmod($left, 1) * 1e6)) === 0) {
            break;
        }
        $chunk = fread($in, 8192);
        if ($chunk === false || ($chunk === '' && feof($in))) {
            break;
        }
        $line .= $chunk;
    }
    if (str_contains($line, "\n")) {
        $line .= (string) stream_get_contents($in);
    }
    // The flag lives in the open file, which a terminal shares with the shell.
    stream_set_blocking($in, true);
    fclose($in);
    if ($line === '') {
        return null;
    }
    return str_ends_with($line, "\n") ? substr($line, 0, -1) : $line;
}

// ---------------------------------------------------------------------------------
// Running tools

function find_tool(string $name): ?string
{
    foreach (explode(':', (string) getenv('PATH')) as $dir) {
        // A relative entry would make the tool depend on the working directory.
        if ($dir === '' || $dir[0] !== '/') {
            continue;
        }
        $path = $dir . '/' . $name;
        if (is_file($path) && is_executable($path)) {
            return $path;
        }
    }
    return null;
}

/**
 * proc_open, with the tool started under an empty signal mask: the script's own blocked
 * SIGSEGV would otherwise stay blocked in every tool it runs.
 * @return resource|false
 */
function open_process(array $argv, array $spec, ?array &$pipes, ?string $cwd, array $env)
{
    if (!function_exists('pcntl_sigprocmask')) {
        return @proc_open($argv, $spec, $pipes, $cwd, $env);
    }
    // A SIGSEGV waiting here is the second half of a cancel: let the cancel end the script
    // rather than unblock it into a kill that skips the clean-up.
    $info = [];
    if (pcntl_sigtimedwait([SIGSEGV], $info, 0, 0) === SIGSEGV) {
        pcntl_signal_dispatch();
        throw new Failure('cancelled');
    }
    $old = [];
    pcntl_sigprocmask(SIG_SETMASK, [], $old);
    try {
        return @proc_open($argv, $spec, $pipes, $cwd, $env);
    } finally {
        pcntl_sigprocmask(SIG_SETMASK, $old);
    }
}

/**
 * Runs argv without a shell, relays its output line by line and returns its exit
 * status. $input, when given, is written to its standard input, which is closed after.
 * $onLine may consume a line (return true) instead of having it relayed.
 */
function run_tool(array $argv, ?string $cwd = null, ?string $input = null, array $extraEnv = [], ?callable $onLine = null): int
{
    $env = getenv();
    foreach ($extraEnv as $key => $value) {
        $env[$key] = $value;
    }
    $spec = [
        0 => $input === null ? ['file', '/dev/null', 'r'] : ['pipe', 'r'],
        1 => ['pipe', 'w'],
        2 => ['redirect', 1],
    ];
    $process = open_process($argv, $spec, $pipes, $cwd, $env);
    if (!is_resource($process)) {
        throw new Failure('could not start ' . basename($argv[0]));
    }
    if ($input !== null) {
        // sudo reads the password before it starts anything, so this cannot block for long.
        @fwrite($pipes[0], $input);
        fclose($pipes[0]);
    }
    $pending = '';
    while (($chunk = fread($pipes[1], 8192)) !== false && $chunk !== '') {
        $pending .= $chunk;
        while (($nl = strpos($pending, "\n")) !== false) {
            $line = substr($pending, 0, $nl);
            $pending = substr($pending, $nl + 1);
            if ($onLine === null || !$onLine($line)) {
                relay($line);
            }
        }
    }
    if ($pending !== '' && ($onLine === null || !$onLine($pending))) {
        relay($pending);
    }
    fclose($pipes[1]);
    return proc_close($process);
}

// ---------------------------------------------------------------------------------
// File operations: everything that lands in a target goes to a temporary name in the
// same directory and is renamed into place, so a target is either old or complete.

function partial_name(string $target): string
{
    return dirname($target) . '/' . PARTIAL_PREFIX . bin2hex(random_bytes(8)) . '-' . basename($target);
}

function sweep_partials(string $dir): void
{
    foreach (scandir($dir) ?: [] as $name) {
        if (preg_match('/^' . preg_quote(PARTIAL_PREFIX, '/') . '[0-9a-f]{16}-/', $name)) {
            $path = $dir . '/' . $name;
            if (is_link($path) || is_file($path)) {
                @unlink($path);
            }
        }
    }
}

function ensure_directory(string $dir): void
{
    if (is_dir($dir)) {
        return;
    }
    if (file_exists($dir) || is_link($dir)) {
        throw new Failure($dir . ' exists and is not a directory');
    }
    if (!@mkdir($dir, 0755, true) && !is_dir($dir)) {
        throw new Failure('could not create the directory ' . $dir);
    }
}

/**
 * The text of the link at $path when, read from the link's place $depth folders below the
 * top of the tree being copied, it stays inside that tree. Only such links are copied: the
 * copy of one pointing elsewhere would lead out of the installation.
 */
function link_text_inside_tree(string $path, int $depth): string
{
    $text = readlink($path);
    if ($text === false || $text === '') {
        throw new Failure('could not read the link ' . $path);
    }
    $inside = $text[0] !== '/';
    $descended = false;
    foreach (explode('/', $text) as $part) {
        if ($part === '' || $part === '.') {
            continue;
        }
        if ($part !== '..') {
            $descended = true;
        } elseif ($descended || --$depth < 0) {
            // Below a name that may itself be a link, '..' could lead anywhere.
            $inside = false;
        }
    }
    if (!$inside) {
        throw new Failure('the link ' . $path . ' points to ' . $text . ', outside the folder being copied');
    }
    return $text;
}

/**
 * @return list<array{0: string, 1: string, 2: string}> [kind, source, target], parents first;
 * for a link the source is the text it is made with
 */
function plan_tree_copy(string $source, string $target, int $depth = 0): array
{
    if (is_link($source)) {
        throw new Failure($source . ' is a symbolic link; only real folders are copied');
    }
    if (!is_dir($source)) {
        throw new Failure($source . ' is not a directory');
    }
    $ops = [['dir', $source, $target]];
    $names = scandir($source);
    if ($names === false) {
        throw new Failure('could not read ' . $source);
    }
    sort($names, SORT_STRING);
    foreach ($names as $name) {
        if ($name === '.' || $name === '..') {
            continue;
        }
        $from = $source . '/' . $name;
        $to = $target . '/' . $name;
        if (is_link($from)) {
            $kind = 'link';
            $from = link_text_inside_tree($from, $depth);
        } elseif (is_dir($from)) {
            array_push($ops, ...plan_tree_copy($from, $to, $depth + 1));
            continue;
        } elseif (is_file($from)) {
            if (!is_readable($from)) {
                throw new Failure('could not read ' . $from);
            }
            $kind = 'file';
        } else {
            throw new Failure($from . ' is neither a file, a directory nor a link');
        }
        if (is_dir($to) && !is_link($to)) {
            throw new Failure($to . ' is a directory and would be replaced by a file');
        }
        $ops[] = [$kind, $from, $to];
    }
    if (file_exists($target) && !is_dir($target)) {
        throw new Failure($target . ' exists and is not a directory');
    }
    return $ops;
}

function copy_file_atomically(string $source, string $target, int $delayMs): void
{
    $partial = partial_name($target);
    Cleanup::addFile($partial);
    try {
        $in = @fopen($source, 'rb');
        if ($in === false) {
            throw new Failure('could not read ' . $source);
        }
        if (!Confinement::isOpenedFile($in, $source)) {
            fclose($in);
            throw new Failure($source . ' changed while it was being copied; only real files are copied');
        }
        Confinement::refuseLinksAlong(dirname($partial));
        $out = @fopen($partial, 'xb');
        if ($out === false) {
            fclose($in);
            throw new Failure('could not write into ' . dirname($target));
        }
        $ok = true;
        while ($ok && !feof($in)) {
            $chunk = fread($in, COPY_CHUNK);
            if ($chunk === false) {
                $ok = false;
                break;
            }
            if ($chunk !== '' && fwrite($out, $chunk) !== strlen($chunk)) {
                $ok = false;
            }
            if ($delayMs > 0) {
                usleep($delayMs * 1000);
            }
        }
        fclose($in);
        $ok = fflush($out) && fsync($out) && $ok;
        $ok = fclose($out) && $ok;
        if (!$ok) {
            throw new Failure('could not copy ' . $source . ' to ' . $target);
        }
        Confinement::refuseLinksAlong(dirname($partial));
        @chmod($partial, fileperms($source) & 0777);
        if (!@rename($partial, $target)) {
            throw new Failure('could not move ' . $source . ' into place at ' . $target);
        }
    } finally {
        if (file_exists($partial) || is_link($partial)) {
            @unlink($partial);
        }
        Cleanup::forgetFile($partial);
    }
}

function link_atomically(string $linkTarget, string $linkPath): void
{
    $partial = partial_name($linkPath);
    Cleanup::addFile($partial);
    try {
        if (!@symlink($linkTarget, $partial)) {
            throw new Failure('could not create a link in ' . dirname($linkPath));
        }
        if (!@rename($partial, $linkPath)) {
            throw new Failure('could not move the link into place at ' . $linkPath);
        }
    } finally {
        if (is_link($partial)) {
            @unlink($partial);
        }
        Cleanup::forgetFile($partial);
    }
}

/** Copies the tree at $source into $target, merging with what is there; returns the file count. */
function copy_tree(string $source, string $target, int $delayMs = 0): int
{
    Confinement::refuseLinksAlong($source, true);
    Confinement::refuseLinksAlong($target);
    $ops = plan_tree_copy($source, $target);
    $files = 0;
    // Each step checks its paths again as it acts: they may have changed since the plan.
    foreach ($ops as [$kind, $from, $to]) {
        if ($kind === 'dir') {
            Confinement::refuseLinksAlong($from, true);
            Confinement::refuseLinksAlong($to);
            ensure_directory($to);
            sweep_partials($to);
        } elseif ($kind === 'file') {
            copy_file_atomically($from, $to, $delayMs);
            $files++;
        } else {
            Confinement::refuseLinksAlong(dirname($to));
            link_atomically($from, $to);
            $files++;
        }
    }
    return $files;
}

/** Points $linkPath at $linkTarget, replacing a link that is there but never anything else. */
function replace_link(string $linkTarget, string $linkPath): void
{
    if (file_exists($linkPath) && !is_link($linkPath)) {
        throw new Failure($linkPath . ' exists and is not a symbolic link; it was left alone');
    }
    Confinement::refuseLinksAlong(dirname($linkPath));
    ensure_directory(dirname($linkPath));
    sweep_partials(dirname($linkPath));
    link_atomically($linkTarget, $linkPath);
}

// ---------------------------------------------------------------------------------
// Privileged helper: the same file operations, run as root through sudo

/**
 * What holds the helper in while it runs as root on paths the user chose: it follows no
 * symbolic link, in what it reads or on the way to what it writes, and it changes nothing
 * outside a base installation and the compiler's link. Running as the user, nothing is held.
 */
final class Confinement
{
    /** The relocation root of the confined run; null when not confined. */
    private static ?string $root = null;

    public static function enter(Settings $settings): void
    {
        self::$root = $settings->root;
    }

    /**
     * Refuses $path when one of its components that exists is a symbolic link: all of them
     * for what is read ($source), those below the relocation root for what is written.
     */
    public static function refuseLinksAlong(string $path, bool $source = false): void
    {
        if (self::$root === null) {
            return;
        }
        $start = $source ? '' : self::$root;
        if (!str_starts_with($path, $start . '/')) {
            throw new Failure($path . ' is outside the area the helper may change');
        }
        $prefix = $start;
        foreach (explode('/', substr($path, strlen($start) + 1)) as $part) {
            if ($part === '') {
                continue;
            }
            $prefix .= '/' . $part;
            $info = @lstat($prefix);
            if ($info === false) {
                return;
            }
            if (($info['mode'] & 0170000) === 0120000) {
                throw new Failure($prefix . ' is a symbolic link, which the privileged helper does not follow');
            }
        }
    }

    /** Whether $stream, opened from $path, is the real file found there now without any link. */
    public static function isOpenedFile($stream, string $path): bool
    {
        if (self::$root === null) {
            return true;
        }
        self::refuseLinksAlong($path, true);
        $opened = fstat($stream);
        $there = @lstat($path);
        return $opened !== false && $there !== false && ($there['mode'] & 0170000) === 0100000
            && $opened['dev'] === $there['dev'] && $opened['ino'] === $there['ino'];
    }

    /** Refuses a destination other than a base installation's contents or the compiler's link. */
    public static function checkDestination(Settings $settings, string $kind, string $to): void
    {
        $refused = new Failure('the helper may not change ' . $to);
        if (!str_starts_with($to, '/') || str_ends_with($to, '/') || preg_match('#//|/\.\.?(/|\z)#', $to)) {
            throw $refused;
        }
        if ($kind === 'link' && $to === $settings->path(LINK_DIRECTORY . '/' . array_key_first(COMPILER_TARGETS))) {
            return;
        }
        $prefix = $settings->path(BASE_PREFIX);
        if (!str_starts_with($to, $prefix)) {
            throw $refused;
        }
        $parts = explode('/', substr($to, strlen($prefix)));
        // A link replaces what it is made at, so never the base installation itself.
        if (!is_version_name($parts[0]) || ($kind === 'link' && count($parts) < 2)) {
            throw $refused;
        }
    }
}

/** @param array{0: 'copy'|'link', 1: string, 2: string} $operation */
function perform_file_operation(array $operation, int $delayMs, string $indent): void
{
    [$kind, $from, $to] = $operation;
    if ($kind === 'copy') {
        $count = copy_tree($from, $to, $delayMs);
        say($indent . 'Copied ' . $count . ' ' . ($count === 1 ? 'file' : 'files') . ' into ' . $to . '.');
    } else {
        replace_link($from, $to);
    }
}

/** @param list<string> $args arguments after HELPER_FLAG */
function helper_main(array $args): int
{
    // Under sudo without a password prompt the password may still sit on stdin.
    fclose(STDIN);
    say(HELPER_STARTED);
    install_cancel_handlers();
    try {
        if (count($args) !== 3 || !in_array($args[0], ['copy', 'link'], true)) {
            throw new Failure('unknown helper request');
        }
        $settings = Settings::fromEnvironment();
        Confinement::checkDestination($settings, $args[0], $args[2]);
        Confinement::enter($settings);
        perform_file_operation($args, $settings->copyDelayMs, '');
        return 0;
    } catch (Failure $failure) {
        say('error: ' . $failure->getMessage());
        return 1;
    }
}

// ---------------------------------------------------------------------------------
// The installation

final class Installer
{
    private Settings $settings;
    private Request $request;
    private string $base;
    private string $directory;
    private string $linkPath;
    private string $cpuTarget;
    private ?string $git = null;
    private ?string $make = null;
    private ?string $baseCompiler = null;
    private ?string $fpcmake = null;
    private string $binutilsPrefix = '';
    private string $binutilsDirectory = '';
    private bool $passwordChecked = false;

    public function __construct(Settings $settings, Request $request)
    {
        $this->settings = $settings;
        $this->request = $request;
    }

    public function run(): void
    {
        $this->validate();
        $steps = $this->steps();
        say('Plan:');
        foreach ($steps as $i => [$title]) {
            say(sprintf('  %d. %s', $i + 1, $title));
        }
        foreach ($steps as $i => [$title, $action]) {
            say(sprintf('Step %d of %d: %s', $i + 1, count($steps), $title));
            $action();
        }
    }

    /** @return list<array{0: string, 1: callable}> */
    private function steps(): array
    {
        $r = $this->request;
        $steps = [];
        if ($r->download) {
            $title = is_dir($this->directory . '/.git')
                ? 'update the compiler sources in ' . $this->directory
                : 'download the compiler sources into ' . $this->directory;
            $steps[] = [ucfirst($title), fn () => $this->download()];
        }
        if ($r->install) {
            $steps[] = ['Build and install the ' . $r->compilerTarget . ' compiler into ' . $this->base, fn () => $this->install()];
        }
        if ($r->iphone) {
            $steps[] = ['Install the iPhone interface units into ' . $this->base . '/' . IPHONE_UNITS_TARGET,
                fn () => $this->copyStep(IPHONE_UNITS_SOURCE, IPHONE_UNITS_TARGET, 'iPhone interface units')];
        }
        if ($r->copyHeaders) {
            $steps[] = ['Copy the headers into ' . $this->base . '/' . HEADERS_TARGET,
                fn () => $this->copyStep(HEADERS_SOURCE, HEADERS_TARGET, 'headers')];
        }
        if ($r->symbolicLink) {
            $steps[] = ['Link ' . $this->linkPath . ' to ' . $this->compilerPath(), fn () => $this->symbolicLink()];
        }
        if ($r->install) {
            $steps[] = ['Check the new compiler', fn () => $this->checkCompiler()];
        }
        return $steps;
    }

    private function compilerPath(): string
    {
        return $this->base . '/' . $this->request->compilerTarget;
    }

    /** Everything that can be checked before the first change. */
    private function validate(): void
    {
        $r = $this->request;
        if (!$r->anyStep()) {
            throw new Failure('no step was chosen');
        }
        if (!isset(COMPILER_TARGETS[$r->compilerTarget])) {
            throw new Failure('unsupported compiler target "' . $r->compilerTarget . '" (supported: '
                . implode(', ', array_keys(COMPILER_TARGETS)) . ')');
        }
        $this->cpuTarget = COMPILER_TARGETS[$r->compilerTarget];
        // The version names a directory: anything that could walk out of the prefix is refused.
        if (!is_version_name($r->baseVersion)) {
            throw new Failure($r->baseVersion === '' ? 'no base version was given'
                : 'the base version "' . $r->baseVersion . '" is not a version number');
        }
        $this->base = $this->settings->path(BASE_PREFIX . $r->baseVersion);
        if (!is_dir($this->base)) {
            throw new Failure('the base installation ' . $this->base . ' does not exist; install FPC ' . $r->baseVersion . ' first');
        }
        $this->linkPath = $this->settings->path(LINK_DIRECTORY . '/' . $r->compilerTarget);
        $this->validateDirectory();

        if ($r->download) {
            $this->git = find_tool('git') ?? throw new Failure('git is needed to download the sources but was not found');
        }
        if ($r->install) {
            $this->make = find_tool('make') ?? throw new Failure('make is needed to build the compiler but was not found');
            $this->baseCompiler = $this->findBaseCompiler();
            $this->findCrossBinutils();
        }
        if (!$r->download) {
            if ($r->install) {
                $this->findMakefiles();
            }
            if ($r->iphone) {
                $this->requireSourceTree(IPHONE_UNITS_SOURCE, 'iPhone interface units');
            }
            if ($r->copyHeaders) {
                $this->requireSourceTree(HEADERS_SOURCE, 'headers');
            }
        }
        if ($r->symbolicLink) {
            if (!$r->install && !is_file($this->compilerPath())) {
                throw new Failure('there is no compiler at ' . $this->compilerPath() . ' to link to; choose to install it too');
            }
            $this->checkLinkPath();
        }
        if ($this->needsPrivilege()) {
            $this->requirePrivilegeTools();
        }
    }

    private function validateDirectory(): void
    {
        $r = $this->request;
        if ($r->directory === '') {
            throw new Failure('no directory was given');
        }
        $dir = $r->directory[0] === '/' ? $r->directory : getcwd() . '/' . $r->directory;
        $this->directory = rtrim($dir, '/') ?: '/';
        $d = $this->directory;
        if ($r->download) {
            if (is_dir($d . '/.git')) {
                return;
            }
            if (file_exists($d) && !is_dir($d)) {
                throw new Failure($d . ' is not a directory');
            }
            if (is_dir($d) && count(scandir($d) ?: []) > 2) {
                throw new Failure($d . ' is not empty and is not a source checkout; choose an empty or new directory');
            }
            $existing = $d;
            while (!file_exists($existing)) {
                $existing = dirname($existing);
            }
            if (!is_writable($existing)) {
                throw new Failure('cannot write into ' . $existing);
            }
            return;
        }
        if (!is_dir($d)) {
            throw new Failure('the directory ' . $d . ' does not exist');
        }
        if ($r->install && !is_writable($d)) {
            throw new Failure('cannot build in ' . $d . ': it is not writable');
        }
    }

    private function findBaseCompiler(): string
    {
        $host = NATIVE_COMPILERS[strtolower(php_uname('m'))] ?? null;
        $names = array_values(array_unique(array_filter([$host, ...array_values(NATIVE_COMPILERS)])));
        foreach ($names as $name) {
            $path = $this->base . '/' . $name;
            if ($name !== $this->request->compilerTarget && is_file($path) && is_executable($path)) {
                return $path;
            }
        }
        throw new Failure('the base installation ' . $this->base . ' holds no compiler to build with (looked for '
            . implode(', ', $names) . ')');
    }

    private function requireSourceTree(string $relative, string $what): void
    {
        $path = $this->directory . '/' . $relative;
        if (!is_dir($path)) {
            throw new Failure('the ' . $what . ' were not found at ' . $path);
        }
        plan_tree_copy($path, $this->base . '/' . $relative);
    }

    private function checkLinkPath(): void
    {
        if (file_exists($this->linkPath) && !is_link($this->linkPath)) {
            throw new Failure($this->linkPath . ' exists and is not a symbolic link; it was left alone');
        }
    }

    /** Whether writing below $path needs root: the nearest existing directory decides. */
    private function pathNeedsPrivilege(string $path): bool
    {
        while (!file_exists($path) && $path !== '/' && $path !== '.') {
            $path = dirname($path);
        }
        return !$this->settings->writable($path);
    }

    private function treeNeedsPrivilege(string $target): bool
    {
        if ($this->pathNeedsPrivilege($target)) {
            return true;
        }
        if (!is_dir($target)) {
            return false;
        }
        $it = new \RecursiveIteratorIterator(
            new \RecursiveDirectoryIterator($target, \FilesystemIterator::SKIP_DOTS),
            \RecursiveIteratorIterator::SELF_FIRST
        );
        foreach ($it as $entry) {
            if ($entry->isDir() && !$entry->isLink() && !$this->settings->writable($entry->getPathname())) {
                return true;
            }
        }
        return false;
    }

    private function needsPrivilege(): bool
    {
        $r = $this->request;
        $installs = $r->install || $r->iphone || $r->copyHeaders;
        return ($installs && $this->pathNeedsPrivilege($this->base))
            || ($r->symbolicLink && $this->pathNeedsPrivilege(dirname($this->linkPath)));
    }

    private function requirePrivilegeTools(): void
    {
        $sudo = $this->settings->path(SUDO_PATH);
        if (!is_file($sudo) || !is_executable($sudo)) {
            throw new Failure('administrator rights are needed but ' . $sudo . ' was not found');
        }
        $password = $this->request->password ?? '';
        if ($password === '') {
            throw new Failure('administrator rights are needed but no password was given');
        }
        if (strpbrk($password, "\r\n") !== false) {
            throw new Failure('the password contains a line break, which sudo cannot read');
        }
    }

    /** Runs a helper operation, as root through sudo when $privileged. */
    private function helper(bool $privileged, array $args): void
    {
        if (!$privileged) {
            perform_file_operation($args, $this->settings->copyDelayMs, '  ');
            return;
        }
        $this->requirePrivilegeTools();
        $started = false;
        $error = null;
        $argv = [$this->settings->path(SUDO_PATH), '-S', '-k', '-p', '', '--',
            PHP_BINARY, __FILE__, HELPER_FLAG, ...$args];
        $status = run_tool($argv, null, $this->request->password . "\n", [], function (string $line) use (&$started, &$error): bool {
            // A sudo prompt, if one is printed at all, has no line end of its own.
            if (!$started && str_ends_with(rtrim($line), HELPER_STARTED)) {
                $started = true;
                return true;
            }
            if ($started && str_starts_with($line, 'error: ')) {
                $error = rtrim(substr($line, 7));
            }
            return false;
        });
        if (!$started) {
            throw new Failure('the administrator password was not accepted');
        }
        if ($status !== 0) {
            throw new Failure($error ?? ('the privileged ' . $args[0] . ' ended with status ' . $status));
        }
    }

    private function download(): void
    {
        $env = ['GIT_TERMINAL_PROMPT' => '0'];
        if (is_dir($this->directory . '/.git')) {
            $status = run_tool([$this->git, '-C', $this->directory, 'pull', '--ff-only'], null, null, $env);
            $what = 'updating the sources';
        } else {
            $status = run_tool([$this->git, 'clone', '--', $this->settings->repository, $this->directory], null, null, $env);
            $what = 'downloading the sources';
        }
        if ($status !== 0) {
            throw new Failure('git failed while ' . $what . ' (status ' . $status . ')');
        }
    }

    private function install(): void
    {
        $this->findMakefiles();
        if ($this->fpcmake !== null) {
            $this->generateMakefiles();
        }
        $stage = sys_get_temp_dir() . '/kiln-stage-' . bin2hex(random_bytes(8));
        Cleanup::addTree($stage);
        try {
            if (!@mkdir($stage, 0700)) {
                throw new Failure('could not create a staging directory in ' . sys_get_temp_dir());
            }
            $vars = $this->makeVariables();
            say('  Building with ' . $this->baseCompiler . ' and ' . $this->binutilsDirectory . '/' . $this->binutilsPrefix . '*.');
            $this->make(['crossall', ...$vars], 'building the compiler');
            // Debian's fpcmake puts libraries under lib/<multiarch> unless told otherwise.
            $this->make(['crossinstall', ...$vars, 'INSTALL_PREFIX=' . $stage, 'INSTALL_BASEDIR=' . $this->stagedBase($stage),
                'INSTALL_LIBDIR=' . $stage . '/lib'], 'staging the compiler');
            $payload = $this->collectStage($stage);
            $this->helper($this->treeNeedsPrivilege($this->base), ['copy', $payload, $this->base]);
            if (!is_file($this->compilerPath())) {
                throw new Failure('the compiler did not arrive at ' . $this->compilerPath());
            }
            $this->linkCompilerBinutils();
        } finally {
            remove_tree($stage);
            Cleanup::forgetTree($stage);
        }
    }

    private function stagedBase(string $stage): string
    {
        return $stage . '/lib/fpc/' . $this->request->baseVersion;
    }

    /** @return list<string> the variables both make runs share */
    private function makeVariables(): array
    {
        return ['CPU_TARGET=' . $this->cpuTarget, 'OS_TARGET=' . host_os(), 'BINUTILSPREFIX=' . $this->binutilsPrefix,
            'FPC=' . $this->baseCompiler, 'FPMAKEOPT=-T ' . processor_count()];
    }

    /** The directory has generated Makefiles, or only their sources and fpcmake to make them. */
    private function findMakefiles(): void
    {
        $this->fpcmake = null;
        if (is_file($this->directory . '/Makefile')) {
            return;
        }
        if (!is_file($this->directory . '/Makefile.fpc')) {
            throw new Failure('there is no Makefile in ' . $this->directory . '; is it the compiler source directory?');
        }
        $this->fpcmake = find_tool('fpcmake') ?? throw new Failure($this->directory . ' has no generated Makefiles and fpcmake,'
            . ' which makes them, was not found; install the Debian package fp-utils');
    }

    private function generateMakefiles(): void
    {
        say('  Generating the Makefiles with ' . $this->fpcmake . '.');
        $status = run_tool([$this->fpcmake, '-Tall', '-r', '-w', '-q'], $this->directory);
        if ($status !== 0 || !is_file($this->directory . '/Makefile')) {
            throw new Failure('fpcmake failed while generating the Makefiles (status ' . $status . ')');
        }
    }

    private function findCrossBinutils(): void
    {
        $binutils = CROSS_BINUTILS[$this->cpuTarget];
        foreach ($binutils['prefixes'] as $prefix) {
            $as = find_tool($prefix . 'as');
            if ($as !== null) {
                // Beside it, not anywhere on PATH: the links the compiler finds its tools
                // by are made from the assembler's folder.
                $ld = dirname($as) . '/' . $prefix . 'ld';
                if (!is_file($ld) || !is_executable($ld)) {
                    throw new Failure('the cross linker ' . $prefix . 'ld was not found beside ' . $as);
                }
                $this->binutilsPrefix = $prefix;
                $this->binutilsDirectory = dirname($as);
                return;
            }
        }
        throw new Failure('the cross assembler ' . $binutils['prefixes'][0] . 'as was not found; install the Debian package '
            . $binutils['package']);
    }

    /**
     * Gathers what the installation gets from the staged tree: the compiler under its
     * installed name and the target's units and package records.
     */
    private function collectStage(string $stage): string
    {
        $target = $this->request->compilerTarget;
        $cross = 'ppcross' . substr($target, 3);
        $staged = array_values(array_filter(glob($stage . '/lib/fpc/*', GLOB_ONLYDIR) ?: [],
            fn (string $dir) => is_file($dir . '/' . $cross) || is_file($dir . '/' . $target)));
        if ($staged === []) {
            throw new Failure('the build produced no ' . $target . ' compiler');
        }
        $from = $staged[0];
        $payload = $stage . '/payload';
        ensure_directory($payload);
        if (!@rename(is_file($from . '/' . $cross) ? $from . '/' . $cross : $from . '/' . $target, $payload . '/' . $target)) {
            throw new Failure('could not stage the compiler');
        }
        @chmod($payload . '/' . $target, 0755);
        $suffix = $this->cpuTarget . '-' . host_os();
        foreach (['units', 'fpmkinst'] as $kind) {
            $dirs = glob($stage . '/lib/fpc/*/' . $kind . '/' . $suffix, GLOB_ONLYDIR) ?: [];
            foreach ($dirs as $dir) {
                ensure_directory($payload . '/' . $kind);
                $into = $payload . '/' . $kind . '/' . $suffix;
                // Moved within the stage, not copied: the copy into the base is the one that
                // counts. Planned first, so what it would refuse is refused here already.
                plan_tree_copy($dir, $into);
                if (file_exists($into) || !@rename($dir, $into)) {
                    copy_tree($dir, $into);
                }
            }
        }
        if (!is_dir($payload . '/units/' . $suffix)) {
            throw new Failure('the build produced no units for ' . $suffix);
        }
        return $payload;
    }

    /** Links named as the compiler asks for its binutils, beside it, to the ones found. */
    private function linkCompilerBinutils(): void
    {
        $wanted = $this->cpuTarget . '-' . host_os() . '-';
        if ($wanted === $this->binutilsPrefix) {
            return;
        }
        $privileged = $this->pathNeedsPrivilege($this->base);
        foreach (COMPILER_BINUTILS as $tool) {
            $found = $this->binutilsDirectory . '/' . $this->binutilsPrefix . $tool;
            if (is_file($found) && is_executable($found)) {
                $this->helper($privileged, ['link', $found, $this->base . '/' . $wanted . $tool]);
            }
        }
        say('  The compiler finds ' . $this->binutilsPrefix . '* as ' . $wanted . '* beside it.');
    }

    /** Proves the installed compiler: it builds a small program, which runs when it can. */
    private function checkCompiler(): void
    {
        $compiler = $this->compilerPath();
        $work = sys_get_temp_dir() . '/kiln-check-' . bin2hex(random_bytes(8));
        Cleanup::addTree($work);
        try {
            if (!@mkdir($work, 0700)) {
                throw new Failure('could not create a directory for the check in ' . sys_get_temp_dir());
            }
            file_put_contents($work . '/kilncheck.pas', CHECK_PROGRAM);
            $status = run_tool([$compiler, '-T' . host_os(), '-FE' . $work, 'kilncheck.pas'], $work);
            if ($status !== 0 || !is_file($work . '/kilncheck')) {
                throw new Failure('the new compiler ' . $compiler . ' could not build a test program (status ' . $status . ')');
            }
            $emulator = find_tool('qemu-' . QEMU_NAMES[$this->cpuTarget]);
            if ($emulator === null) {
                say('  ' . $compiler . ' built a test program; qemu-' . QEMU_NAMES[$this->cpuTarget]
                    . ' was not found, so it was not run.');
                return;
            }
            $output = '';
            $status = run_tool([$emulator, $work . '/kilncheck'], $work, null, [], function (string $line) use (&$output): bool {
                $output .= $line . "\n";
                return false;
            });
            $expected = sprintf(CHECK_OUTPUT, $this->cpuTarget);
            if ($status !== 0 || trim($output) !== $expected) {
                throw new Failure('the test program built by ' . $compiler . ' did not print "' . $expected . '" under '
                    . basename($emulator) . ' (status ' . $status . ')');
            }
            say('  ' . $compiler . ' built a test program, which ran under ' . basename($emulator) . '.');
        } finally {
            remove_tree($work);
            Cleanup::forgetTree($work);
        }
    }

    private function make(array $args, string $what): void
    {
        $status = run_tool([$this->make, '-C', $this->directory, ...$args]);
        if ($status !== 0) {
            throw new Failure('make failed while ' . $what . ' (status ' . $status . ')');
        }
    }

    private function copyStep(string $from, string $to, string $what): void
    {
        $source = $this->directory . '/' . $from;
        if (!is_dir($source)) {
            throw new Failure('the ' . $what . ' were not found at ' . $source);
        }
        $target = $this->base . '/' . $to;
        plan_tree_copy($source, $target);
        $this->helper($this->treeNeedsPrivilege($target), ['copy', $source, $target]);
    }

    private function symbolicLink(): void
    {
        if (!is_file($this->compilerPath())) {
            throw new Failure('there is no compiler at ' . $this->compilerPath() . ' to link to');
        }
        $this->checkLinkPath();
        $this->helper($this->pathNeedsPrivilege(dirname($this->linkPath)), ['link', $this->compilerPath(), $this->linkPath]);
        say('  ' . $this->linkPath . ' -> ' . $this->compilerPath());
    }
}

/** A version that names one directory below the prefix; `\z`, as `$` would let a final line feed pass. */
function is_version_name(string $version): bool
{
    return preg_match('/^[A-Za-z0-9][A-Za-z0-9._+-]*\z/', $version) === 1;
}

/** The processors this process may run on, for the build's parallel package jobs. */
function processor_count(): int
{
    $status = @file_get_contents('/proc/self/status');
    if (is_string($status) && preg_match('/^Cpus_allowed_list:\s*(\S+)/m', $status, $m)) {
        $count = 0;
        foreach (explode(',', $m[1]) as $range) {
            $ends = array_map('intval', explode('-', $range));
            $count += count($ends) === 2 ? max(0, $ends[1] - $ends[0] + 1) : 1;
        }
        if ($count > 0) {
            return $count;
        }
    }
    return 1;
}

/** "reason." from a failure's text: a sentence that ends with its own mark gets no other. */
function verdict_reason(string $message): string
{
    $message = rtrim($message);
    return preg_match('/[.?!]\z/', $message) ? $message : $message . '.';
}

function host_os(): string
{
    return PHP_OS_FAMILY === 'Darwin' ? 'darwin' : strtolower(PHP_OS);
}

function main(array $argv): int
{
    ini_set('display_errors', 'stderr');
    if (($argv[1] ?? null) === HELPER_FLAG) {
        return helper_main(array_slice($argv, 2));
    }
    // Before anything else, so the password leaves the pipe at once.
    $wantsPassword = in_array(PASSWORD_FLAG, array_slice($argv, 1), true);
    $password = $wantsPassword ? read_password_line() : null;
    install_cancel_handlers();
    try {
        if ($wantsPassword && $password === null) {
            throw new Failure('no password line arrived on standard input');
        }
        $request = parse_arguments(array_slice($argv, 1));
        $request->password = $password;
        $installer = new Installer(Settings::fromEnvironment(), $request);
        $installer->run();
        say('Installation finished.');
        return 0;
    } catch (Failure $failure) {
        Cleanup::run();
        say('Installation failed: ' . verdict_reason($failure->getMessage()));
        return 1;
    } catch (\Throwable $error) {
        Cleanup::run();
        say('Installation failed: internal error: ' . verdict_reason($error->getMessage()));
        return 1;
    }
}

if (PHP_SAPI === 'cli' && isset($argv) && realpath((string) ($_SERVER['SCRIPT_FILENAME'] ?? '')) === __FILE__) {
    exit(main($argv));
}
