<?php
// The installation: validation, the plan and its steps.

declare(strict_types=1);

namespace Kiln\Install;

// Where the iPhone interface units and the headers live in the source directory, and
// where they go in the base installation.
const IPHONE_UNITS_SOURCE = 'iphone/units';
const IPHONE_UNITS_TARGET = 'units/iphone';
const HEADERS_SOURCE = 'headers';
const HEADERS_TARGET = 'headers';

// The check of a new compiler: a program that needs the units most programs use.
// StrUtils is one of the packages' units, which a compiler finds only through its
// configuration: most programs need one.
const CHECK_PROGRAM = <<<'PAS'
program kilncheck;
uses SysUtils, Classes, StrUtils;
var
  Lines: TStringList;
begin
  Lines := TStringList.Create;
  Lines.Add('Kiln check: ' + LowerCase({$I %FPCTARGETCPU%}));
  Lines.Add(IntToStr(6 * StrToInt(ReverseString('7'))));
  WriteLn(Lines[0], ' ', Lines[1]);
  Lines.Free;
end.
PAS;

// A compiler of a base reads <its folder>/../etc/fpc.cfg before /etc/fpc.cfg, and only the
// first it finds: this one adds every base's target units and then reads the machine's.
const COMPILER_CONFIGURATION = 'etc/fpc.cfg';
const CONFIGURATION_TEXT = <<<'CFG'
# Written by Kiln: the units of the targets installed beside the compilers of
# /usr/local/lib/fpc/<version>, then the machine's own configuration.
-Fu%s$fpcversion/units/$fpctarget/*

CFG;
const CHECK_OUTPUT = 'Kiln check: %s 42';
const QEMU_NAMES = ['powerpc' => 'ppc'];

// Compiler names of a base installation, in order of preference after the host's own.
const NATIVE_COMPILERS = [
    'x86_64' => 'ppcx64', 'amd64' => 'ppcx64', 'i386' => 'ppc386', 'i486' => 'ppc386',
    'i586' => 'ppc386', 'i686' => 'ppc386', 'aarch64' => 'ppca64', 'arm64' => 'ppca64',
    'ppc' => 'ppcppc', 'powerpc' => 'ppcppc', 'ppc64' => 'ppcppc64', 'armv7l' => 'ppcarm',
];
// The cross binutils the build and the installed compiler use, and where Debian has them.
const CROSS_BINUTILS = [
    'powerpc' => ['prefixes' => ['powerpc-linux-gnu-', 'powerpc-linux-'], 'package' => 'binutils-powerpc-linux-gnu'],
];
// The tools the installed compiler looks for by the standard configuration's names
// (<cpu>-<os>-), first in its own directory: links there reach the binutils found here.
const COMPILER_BINUTILS = ['as', 'ld', 'ld.bfd', 'ar', 'objcopy', 'strip'];

// The root helper, a program of its own beside the entry.
\define(__NAMESPACE__ . '\HELPER_SCRIPT', dirname(__DIR__) . '/kiln-helper.php');
const HELPER_STARTED = \Kiln\Helper\STARTED;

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
    /** @var resource|null the base's job lock, held for the whole run */
    private $jobLock = null;
    /** The base's setup from a packaged compiler, when it is to be set up first. */
    private ?BaseSetUp $baseSetUp = null;
    /** The Debian package the base compiler comes from, whose sources a download fetches. */
    private ?DebianOrigin $debianSources = null;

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
        if ($this->baseSetUp !== null) {
            $steps[] = [$this->baseSetUp->title(), fn () => $this->setUpBase()];
        }
        if ($r->download) {
            $title = is_dir($this->directory . '/.git')
                ? 'update the compiler sources in ' . $this->directory
                : ($this->debianSources !== null ? 'download Debian\'s source package ' . $this->debianSources->sourcePackage . ' '
                    . $this->debianSources->sourceVersion . ' into ' . $this->directory
                    : 'download the compiler sources into ' . $this->directory);
            $steps[] = [ucfirst($title), fn () => $this->download()];
        }
        if ($r->uninstall) {
            $onlyTheBase = array_keys(\Kiln\Helper\read_manifest($this->base)) === [\Kiln\Helper\SET_UP_NAME];
            $steps[] = [$onlyTheBase ? 'Remove the base installation ' . $this->base . ' that Kiln set up'
                : 'Remove the ' . $r->compilerTarget . ' compiler from ' . $this->base, fn () => $this->uninstall()];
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
        $this->planBaseSetUp();
        if (!is_dir($this->base) && $this->baseSetUp === null) {
            $packaged = find_packaged_fpc($this->settings, $r->baseVersion);
            throw new Failure('the base installation ' . $this->base . ' does not exist; install FPC ' . $r->baseVersion . ' first'
                . ($packaged === null ? '' : ', or choose to set up the base from ' . $packaged->title() . ' in ' . $packaged->directory));
        }
        if (!$r->uninstall && $this->baseSetUp === null && ($stale = stale_base_reason($this->base)) !== null) {
            throw new Failure($stale);
        }
        $this->linkPath = $this->settings->path(LINK_DIRECTORY . '/' . $r->compilerTarget);
        $this->validateDirectory();

        if ($r->download) {
            $this->debianSources = $this->debianSourcesOfBase();
            if ($this->debianSources === null) {
                $this->git = find_tool('git') ?? throw new Failure('git is needed to download the sources but was not found');
            } else {
                require_debian_source_tools();
            }
        }
        if ($r->install) {
            $this->make = find_tool('make') ?? throw new Failure('make is needed to build the compiler but was not found');
            $this->baseCompiler = $this->baseSetUp?->compilerPath() ?? $this->findBaseCompiler();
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
        }
        if ($r->uninstall && ($r->install || $r->symbolicLink || $r->iphone || $r->copyHeaders)) {
            throw new Failure('removing the compiler cannot be combined with installing');
        }
        $this->preflightDestinations();
        $this->takeJobLock();
        if ($r->install) {
            $this->checkTemporaryFolder();
            $this->removeStaleWork();
        }
        // Last, so that the password is asked for only when nothing else stands in the way;
        // the helper's first call also completes or undoes an interrupted transaction.
        $privileged = $this->needsPrivilege();
        if ($privileged) {
            $this->requirePrivilegeTools();
            $this->requireTrustedHelper();
        }
        if ($privileged || is_file($this->base . '/' . \Kiln\Helper\STATE_DIRECTORY . '/' . \Kiln\Helper\JOURNAL_FILE)) {
            $this->helper($privileged, ['probe', $this->base]);
        }
    }

    /** Shared by every base under the prefix: the compilers of each read it. */
    private function configurationPath(): string
    {
        return $this->settings->path(BASE_PREFIX . COMPILER_CONFIGURATION);
    }

    private function configurationText(): string
    {
        $text = sprintf(CONFIGURATION_TEXT, BASE_PREFIX);
        // Which it would otherwise hide from the compilers that read this one.
        if (is_file('/etc/fpc.cfg')) {
            $text .= "#include /etc/fpc.cfg\n";
        }
        return $text;
    }

    /** The name under which the base's manifest records this target's installation. */
    private function installationName(): string
    {
        return $this->cpuTarget . '-' . host_os();
    }

    /** @return list<string> every path the chosen steps would place */
    private function destinations(): array
    {
        $r = $this->request;
        $paths = [];
        if ($r->install) {
            $suffix = $this->installationName();
            $paths[] = $this->base . '/units/' . $suffix;
            $paths[] = $this->base . '/fpmkinst/' . $suffix;
            $paths[] = $this->compilerPath();
            // The same text again replaces nothing of anyone's.
            if (@file_get_contents($this->configurationPath()) !== $this->configurationText()) {
                $paths[] = $this->configurationPath();
            }
            foreach ($this->binutilsLinks() as $link) {
                $paths[] = $link;
            }
        }
        if ($r->iphone) {
            $paths[] = $this->base . '/' . IPHONE_UNITS_TARGET;
        }
        if ($r->copyHeaders) {
            $paths[] = $this->base . '/' . HEADERS_TARGET;
        }
        if ($r->symbolicLink) {
            $paths[] = $this->linkPath;
        }
        return $paths;
    }

    /**
     * Refuses, before anything is built, to replace what the user put there: only what an
     * earlier installation by Kiln placed, unchanged since, is replaced without asking.
     */
    private function preflightDestinations(): void
    {
        $manifest = \Kiln\Helper\read_manifest($this->base);
        foreach ($this->destinations() as $path) {
            if (file_exists($path) || is_link($path)) {
                if ($path === $this->linkPath && !is_link($path)) {
                    throw new Failure($path . ' exists and is not a symbolic link; it was left alone');
                }
                if (!$this->request->replaceExisting && !\Kiln\Helper\installed_by_kiln($manifest, $path)) {
                    throw new Failure($path . ' is already there (' . \Kiln\Helper\what_is_at($path) . ') and was not put there by Kiln;'
                        . ' choose to replace existing files to replace it');
                }
            }
            for ($dir = dirname($path); $dir !== $this->base && strlen($dir) > strlen($this->base); $dir = dirname($dir)) {
                if ((file_exists($dir) || is_link($dir)) && (is_link($dir) || !is_dir($dir))) {
                    throw new Failure($dir . ' exists and is not a directory');
                }
            }
        }
    }

    /** One job into a base at a time: the lock is held until the script ends. */
    private function takeJobLock(): void
    {
        $path = $this->base . '/' . \Kiln\Helper\STATE_DIRECTORY . '/' . \Kiln\Helper\JOB_LOCK_FILE;
        $lock = is_file($path) && !is_link($path) ? @fopen($path, 'r') : false;
        if ($lock === false) {
            return;
        }
        if (!flock($lock, LOCK_EX | LOCK_NB)) {
            fclose($lock);
            throw new Failure('another installation into ' . $this->base . ' is running');
        }
        $this->jobLock = $lock;
    }

    /** A stage in a folder others could rename things in could be swapped under the helper. */
    private function checkTemporaryFolder(): void
    {
        $tmp = rtrim(sys_get_temp_dir(), '/') ?: '/';
        $prefix = '';
        foreach (explode('/', ltrim($tmp, '/')) as $part) {
            $prefix .= '/' . $part;
            $info = @stat($prefix);
            if ($info !== false && ($info['mode'] & 0002) !== 0 && ($info['mode'] & 01000) === 0) {
                throw new Failure('the temporary folder ' . $prefix . ' can be changed by every user; set TMPDIR to a private folder');
            }
        }
    }

    /** Stages and checks of this user's earlier runs that were killed before they could clean up. */
    private function removeStaleWork(): void
    {
        $tmp = sys_get_temp_dir();
        foreach (glob($tmp . '/kiln-{stage,check}-*', GLOB_BRACE | GLOB_ONLYDIR) ?: [] as $dir) {
            if (!preg_match('/-(\d+)-[0-9a-f]{16}\z/', $dir, $m) || is_link($dir) || @fileowner($dir) !== posix_geteuid()) {
                continue;
            }
            if ((int) $m[1] !== getmypid() && !posix_kill((int) $m[1], 0) && posix_get_last_error() === 3) {
                remove_tree($dir);
            }
        }
    }

    /** A private folder of this run under the temporary folder, proven to be ours. */
    private function makePrivateFolder(string $kind): string
    {
        $dir = sys_get_temp_dir() . '/kiln-' . $kind . '-' . getmypid() . '-' . bin2hex(random_bytes(8));
        Cleanup::addTree($dir);
        if (!@mkdir($dir, 0700)) {
            throw new Failure('could not create a directory in ' . sys_get_temp_dir());
        }
        $info = @lstat($dir);
        if ($info === false || ($info['mode'] & 0170777) !== 0040700 || $info['uid'] !== posix_geteuid()) {
            throw new Failure('the directory ' . $dir . ' is not the private one just made');
        }
        return $dir;
    }

    /** Root runs only a helper that nobody but root can change, nor the interpreter that runs it. */
    private function requireTrustedHelper(): void
    {
        $owners = [0];
        if ($this->settings->root !== '') {
            $owners[] = posix_geteuid();
        }
        foreach ([HELPER_SCRIPT, PHP_BINARY] as $path) {
            $reason = \Kiln\Helper\untrusted_reason((string) realpath($path) ?: $path, $owners);
            if ($reason !== null) {
                throw new Failure('administrator rights are needed, and Kiln runs from a place others can change (' . $reason
                    . '); install Kiln with cmake --install, or run it as root');
            }
        }
    }

    private function validateDirectory(): void
    {
        $r = $this->request;
        $needsSources = $r->download || $r->install || $r->iphone || $r->copyHeaders;
        if (($r->uninstall || $r->setUpBase) && !$needsSources && $r->directory === '') {
            $this->directory = '';
            return;
        }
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
        $this->checkTree($path);
    }

    private function checkTree(string $path): void
    {
        try {
            \Kiln\Helper\check_tree($path);
        } catch (\Kiln\Helper\Failure $failure) {
            throw new Failure($failure->getMessage());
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
        $installs = $r->install || $r->iphone || $r->copyHeaders || $r->uninstall;
        return ($this->baseSetUp !== null && $this->setUpNeedsPrivilege())
            || ($installs && $this->pathNeedsPrivilege($this->base))
            || ($r->symbolicLink && $this->pathNeedsPrivilege(dirname($this->linkPath)))
            || ($r->symbolicLink && $this->pathNeedsPrivilege($this->base . '/' . \Kiln\Helper\STATE_DIRECTORY));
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
        $started = false;
        $error = null;
        $argv = [PHP_BINARY, HELPER_SCRIPT, ...$args];
        $input = null;
        if ($privileged) {
            $this->requirePrivilegeTools();
            $argv = [$this->settings->path(SUDO_PATH), '-S', '-k', '-p', '', '--', ...$argv];
            $input = $this->request->password . "\n";
        }
        $status = run_tool($argv, null, $input, [], function (string $line) use (&$started, &$error): bool {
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
            throw new Failure($privileged ? 'the administrator password was not accepted' : 'the helper could not be started');
        }
        if ($status !== 0) {
            throw new Failure($error ?? ('the helper\'s ' . $args[0] . ' ended with status ' . $status));
        }
    }

    /** Lands one transaction into the base through the helper. */
    private function land(string $name, array $entries, bool $privileged): void
    {
        $args = ['land', $this->base, $name];
        if ($this->request->replaceExisting) {
            $args[] = '--replace-existing';
        }
        foreach ($entries as $entry) {
            array_push($args, ...$entry);
        }
        $this->helper($privileged, $args);
    }

    private function uninstall(): void
    {
        $privileged = $this->needsPrivilege();
        $setUp = \Kiln\Helper\SET_UP_NAME;
        if (array_keys(\Kiln\Helper\read_manifest($this->base)) !== [$setUp]) {
            $this->helper($privileged, ['uninstall', $this->base, $this->installationName()]);
        }
        // The base Kiln set up goes with the last of what was installed into it.
        if (array_keys(\Kiln\Helper\read_manifest($this->base)) === [$setUp]) {
            $this->helper($privileged || $this->pathNeedsPrivilege($this->settings->path(LINK_DIRECTORY)),
                ['uninstall', $this->base, $setUp]);
            say('  The base installation ' . $this->base . ' that Kiln set up from the packaged Free Pascal is removed with it.');
        }
    }

    /** Plans the base's setup, or finds the base there already and leaves it as it is. */
    private function planBaseSetUp(): void
    {
        $r = $this->request;
        if (!$r->setUpBase) {
            return;
        }
        if ($r->uninstall) {
            throw new Failure('setting up the base cannot be combined with removing the compiler');
        }
        // What an interrupted transaction left is undone or completed first; then the step looks again.
        $interrupted = is_file($this->base . '/' . \Kiln\Helper\STATE_DIRECTORY . '/' . \Kiln\Helper\JOURNAL_FILE);
        if (base_is_there($this->base) && !$interrupted) {
            say('The base installation ' . $this->base . ' is there already; it is not set up again.');
            return;
        }
        $packaged = find_packaged_fpc($this->settings, $r->baseVersion, $lookedIn);
        if ($packaged === null && $interrupted) {
            return;
        }
        $packaged ??= throw new Failure('there is no packaged Free Pascal '
            . $r->baseVersion . ' to set up the base installation ' . $this->base . ' from (looked in ' . implode(' and ', $lookedIn)
            . '); install it first (Debian: apt install fpc)');
        $this->baseSetUp = new BaseSetUp($this->base, $packaged, $this->settings->path(LINK_DIRECTORY . '/' . \Kiln\Helper\DRIVER_NAME));
    }

    private function setUpNeedsPrivilege(): bool
    {
        return $this->pathNeedsPrivilege($this->base)
            || ($this->baseSetUp->linksDriver() && $this->pathNeedsPrivilege($this->settings->path(LINK_DIRECTORY)));
    }

    private function setUpBase(): void
    {
        if (base_is_there($this->base)) {
            say('  The base installation ' . $this->base . ' is there already; it is not set up again.');
            $this->takeJobLock();
            return;
        }
        $entries = $this->baseSetUp->entries();
        $this->helper($this->setUpNeedsPrivilege(), $this->baseSetUp->helperArguments());
        foreach ($entries as [, $from, $to]) {
            say('  ' . $to . ' -> ' . $from);
        }
        $this->takeJobLock();
    }

    /** The Debian package of the base compiler, unless the sources are a checkout to update. */
    private function debianSourcesOfBase(): ?DebianOrigin
    {
        if (is_dir($this->directory . '/.git')) {
            return null;
        }
        $compiler = $this->baseSetUp?->packaged->compilerPath() ?? $this->existingBaseCompiler();
        return $compiler === null ? null : debian_origin($compiler);
    }

    private function existingBaseCompiler(): ?string
    {
        try {
            return $this->baseCompiler ?? $this->findBaseCompiler();
        } catch (Failure) {
            return null;
        }
    }

    private function download(): void
    {
        $env = ['GIT_TERMINAL_PROMPT' => '0'];
        if ($this->debianSources !== null) {
            $o = $this->debianSources;
            say('  The base compiler is Debian\'s Free Pascal ' . $o->version . ' (package ' . $o->package . '), so its source package '
                . $o->sourcePackage . ' ' . $o->sourceVersion . ' is downloaded with apt-get.');
            fetch_debian_source($o, $this->directory, $this->settings->path('/etc/apt'), $this->settings->sourceCache);
            $this->checkDownloadedVersion();
            return;
        }
        if (is_dir($this->directory . '/.git')) {
            $status = run_tool([$this->git, '-C', $this->directory, 'pull', '--ff-only'], null, null, $env);
            $what = 'updating the sources';
        } else {
            say('  The base compiler is not Debian\'s packaged Free Pascal, so the sources are cloned from ' . $this->settings->repository . '.');
            $status = run_tool([$this->git, 'clone', '--', $this->settings->repository, $this->directory], null, null, $env);
            $what = 'downloading the sources';
        }
        if ($status !== 0) {
            throw new Failure('git failed while ' . $what . ' (status ' . $status . ')');
        }
        $this->checkDownloadedVersion();
    }

    /** Sources of another version than the base's compiler are never built into the base. */
    private function checkDownloadedVersion(): void
    {
        $compiler = $this->existingBaseCompiler();
        $mismatch = $compiler === null ? null : version_mismatch($this->directory, $compiler, $this->base);
        if ($mismatch !== null && $this->request->install) {
            throw new Failure($mismatch . '; nothing was built');
        }
        if ($mismatch !== null) {
            say('  Note: ' . $mismatch . '.');
        }
    }

    private function install(): void
    {
        $this->findMakefiles();
        if ($this->fpcmake !== null) {
            $this->generateMakefiles();
        }
        $stage = $this->makePrivateFolder('stage');
        try {
            $vars = $this->makeVariables();
            say('  Building with ' . $this->baseCompiler . ' and ' . $this->binutilsDirectory . '/' . $this->binutilsPrefix . '*.');
            $this->build()->build($vars);
            // Debian's fpcmake puts libraries under lib/<multiarch> unless told otherwise.
            $this->make(['crossinstall', ...$vars, 'INSTALL_PREFIX=' . $stage, 'INSTALL_BASEDIR=' . $this->stagedBase($stage),
                'INSTALL_LIBDIR=' . $stage . '/lib'], 'staging the compiler');
            $payload = $this->collectStage($stage);
            $this->checkStagedCompiler($payload);
            $suffix = $this->installationName();
            $target = $this->request->compilerTarget;
            $entries = [
                ['tree', $payload . '/units/' . $suffix, $this->base . '/units/' . $suffix],
            ];
            if (is_dir($payload . '/fpmkinst/' . $suffix)) {
                $entries[] = ['tree', $payload . '/fpmkinst/' . $suffix, $this->base . '/fpmkinst/' . $suffix];
            }
            $entries[] = ['file', $payload . '/' . $target, $this->compilerPath()];
            // Recorded by every base that lands it, so that removing one keeps it for the others.
            file_put_contents($payload . '/fpc.cfg', $this->configurationText());
            $entries[] = ['file', $payload . '/fpc.cfg', $this->configurationPath()];
            foreach ($this->binutilsLinks() as $tool => $link) {
                $entries[] = ['link', $tool, $link];
            }
            $privileged = $this->treeNeedsPrivilege($this->base) || $this->pathNeedsPrivilege($this->configurationPath());
            // The compiler's link lands with it: an interruption never leaves one without the other.
            if ($this->request->symbolicLink) {
                $entries[] = ['link', $this->compilerPath(), $this->linkPath];
                $privileged = $privileged || $this->pathNeedsPrivilege(dirname($this->linkPath));
            }
            $this->land($suffix, $entries, $privileged);
            if ($this->binutilsLinks() !== []) {
                say('  The compiler finds ' . $this->binutilsPrefix . '* as ' . $this->installationName() . '-* beside it.');
            }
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
        generate_makefiles($this->fpcmake, $this->directory, processor_count());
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
        @mkdir($payload, 0700);
        if (!@rename(is_file($from . '/' . $cross) ? $from . '/' . $cross : $from . '/' . $target, $payload . '/' . $target)) {
            throw new Failure('could not stage the compiler');
        }
        @chmod($payload . '/' . $target, 0755);
        $suffix = $this->cpuTarget . '-' . host_os();
        foreach (['units', 'fpmkinst'] as $kind) {
            $dirs = glob($stage . '/lib/fpc/*/' . $kind . '/' . $suffix, GLOB_ONLYDIR) ?: [];
            foreach ($dirs as $dir) {
                @mkdir($payload . "/" . $kind, 0700);
                $into = $payload . '/' . $kind . '/' . $suffix;
                // Moved within the stage, not copied: the copy into the base is the one that
                // counts. Checked first, so what it would refuse is refused here already.
                $this->checkTree($dir);
                if (file_exists($into) || !@rename($dir, $into)) {
                    throw new Failure('could not stage ' . $dir);
                }
            }
        }
        if (!is_dir($payload . '/units/' . $suffix)) {
            throw new Failure('the build produced no units for ' . $suffix);
        }
        return $payload;
    }

    /**
     * The links named as the compiler asks for its binutils, beside it, to the ones found:
     * tool path => link path. None when the found ones have those names already.
     */
    private function binutilsLinks(): array
    {
        $wanted = $this->installationName() . '-';
        if ($this->binutilsPrefix === '' || $wanted === $this->binutilsPrefix) {
            return [];
        }
        $links = [];
        foreach (COMPILER_BINUTILS as $tool) {
            $found = $this->binutilsDirectory . '/' . $this->binutilsPrefix . $tool;
            if (is_file($found) && is_executable($found)) {
                $links[$found] = $this->base . '/' . $wanted . $tool;
            }
        }
        return $links;
    }

    /**
     * Proves the new compiler before anything of it lands: the staged compiler, with only
     * the staged units and the binutils found, builds the test program, which must run.
     */
    private function checkStagedCompiler(string $payload): void
    {
        $compiler = $payload . '/' . $this->request->compilerTarget;
        $units = $payload . '/units/' . $this->installationName();
        $this->runCheck([$compiler, '-n', '-T' . host_os(), '-Fu' . $units . '/*', '-FD' . $this->binutilsDirectory,
            '-XP' . $this->binutilsPrefix], 'the new compiler', 'The new compiler');
    }

    /** Proves the installed compiler: it builds a small program, which runs when it can. */
    private function checkCompiler(): void
    {
        $compiler = $this->compilerPath();
        $this->runCheck([$compiler, '-T' . host_os()], 'the new compiler ' . $compiler, $compiler);
        // As users call it: the driver picks the compiler by the target's processor. -Xp
        // points it at the base, where it finds the compiler whether linked or not.
        $driver = find_tool('fpc');
        if ($driver !== null) {
            $this->runCheck([$driver, '-Xp' . $this->base, '-P' . $this->cpuTarget, '-T' . host_os()],
                $driver . ' -P' . $this->cpuTarget, $driver . ' -P' . $this->cpuTarget);
        }
    }

    /** The compiler $argv builds the check program, and the emulator runs it when there is one. */
    private function runCheck(array $argv, string $what, string $who): void
    {
        $work = $this->makePrivateFolder('check');
        try {
            file_put_contents($work . '/kilncheck.pas', CHECK_PROGRAM);
            $status = run_tool([...$argv, '-FE' . $work, 'kilncheck.pas'], $work);
            if ($status !== 0 || !is_file($work . '/kilncheck')) {
                throw new Failure($what . ' could not build a test program (status ' . $status . ')');
            }
            $emulator = find_tool('qemu-' . QEMU_NAMES[$this->cpuTarget]);
            if ($emulator === null) {
                say('  ' . $who . ' built a test program; qemu-' . QEMU_NAMES[$this->cpuTarget]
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
                throw new Failure('the test program built by ' . ($who === 'The new compiler' ? 'the new compiler' : $who)
                    . ' did not print "' . $expected . '" under ' . basename($emulator) . ' (status ' . $status . ')');
            }
            say('  ' . $who . ' built a test program, which ran under ' . basename($emulator) . '.');
        } finally {
            remove_tree($work);
            Cleanup::forgetTree($work);
        }
    }

    /** The build of the target in the source tree, with a make job per processor. */
    private function build(): CompilerBuild
    {
        return new CompilerBuild($this->make, $this->directory, $this->baseCompiler, $this->cpuTarget . '-' . host_os(),
            $this->binutilsDirectory . '/' . $this->binutilsPrefix, processor_count());
    }

    private function make(array $args, string $what): void
    {
        $this->build()->make($args, $what);
    }

    private function copyStep(string $from, string $to, string $what): void
    {
        $source = $this->directory . '/' . $from;
        if (!is_dir($source)) {
            throw new Failure('the ' . $what . ' were not found at ' . $source);
        }
        $target = $this->base . '/' . $to;
        $this->checkTree($source);
        $this->land(basename($to), [['tree', $source, $target]], $this->treeNeedsPrivilege($target));
    }

    private function symbolicLink(): void
    {
        if (!is_file($this->compilerPath())) {
            throw new Failure('there is no compiler at ' . $this->compilerPath() . ' to link to');
        }
        if (!$this->request->install) {
            $privileged = $this->pathNeedsPrivilege(dirname($this->linkPath))
                || $this->pathNeedsPrivilege($this->base . '/' . \Kiln\Helper\STATE_DIRECTORY);
            $this->land($this->installationName(), [['link', $this->compilerPath(), $this->linkPath]], $privileged);
        } elseif (@readlink($this->linkPath) !== $this->compilerPath()) {
            throw new Failure('the link ' . $this->linkPath . ' was not made');
        }
        say('  ' . $this->linkPath . ' -> ' . $this->compilerPath());
    }
}

