<?php
// The build of the cross compiler in the source tree: the Makefiles from their sources,
// make with a job per processor (and once more with one job if that fails), the short
// cycle where it gives the same files, and the record that lets a built tree be reused
// only by the compiler that built it.

declare(strict_types=1);

namespace Kiln\Install;

// Beside make's own stamp of a finished build, what made it: make trusts its stamp
// whatever compiler it is pointed at now.
const BUILD_RECORD_PREFIX = '.kiln-build.';
// Variables that change nothing in what is built: the compiler is recorded by its contents
// and version, the package threads only change the order of the work.
const BUILD_VARIABLES_NOT_RECORDED = ['FPC', 'FPMAKEOPT'];
// The goals of the makefile the short cycle is written into, and the variable its path
// reaches the compiler's make by: through the environment, so that no path is ever parsed
// by a shell.
const SHORT_CYCLE_GOAL = 'kiln-short-crossall';
const SHORT_CYCLE_COMPILER_GOAL = 'kiln-short-cycle';
// The cross RTL and the packages' build driver, fpmake, made at the same time: fpmake is
// built by the base compiler, and needs nothing of the RTL. The goal is made from the short
// cycle's makefile alone, as the tree's top Makefile makes its goals one at a time.
const SHORT_CYCLE_BESIDE_GOAL = 'kiln-rtl-beside-fpmake';
const SHORT_CYCLE_VARIABLE = 'KILN_SHORT_CYCLE_MAKEFILE';
// The compiler the packages' build is pointed at, where a package's units are compiled
// apart (build_units.php); unset, the packages are built as the tree's recipe says.
const UNITS_COMPILER_VARIABLE = 'KILN_UNITS_COMPILER';
const UNITS_REPORT = 'units-apart.json';

/**
 * Runs tools in $cwd, at most $jobs at a time, and relays their output lines as they come.
 * $queue maps a key to each argv to run; $ended is told the key and exit status of each
 * as it ends, and returns more of them to run.
 * @param array<string, list<string>> $queue
 * @param callable(string, int): array<string, list<string>> $ended
 */
function run_tools_concurrently(array $queue, string $cwd, int $jobs, callable $ended): void
{
    $env = getenv();
    /** @var array<string, array{0: resource, 1: resource, 2: string}> $running */
    $running = [];
    try {
        while ($queue !== [] || $running !== []) {
            while ($queue !== [] && count($running) < max(1, $jobs)) {
                $key = (string) array_key_first($queue);
                $argv = $queue[$key];
                unset($queue[$key]);
                $spec = [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['redirect', 1]];
                $process = open_process($argv, $spec, $pipes, $cwd, $env);
                if (!is_resource($process)) {
                    throw new Failure(sprintf(_('could not start %s'), basename($argv[0])));
                }
                stream_set_blocking($pipes[1], false);
                $running[$key] = [$process, $pipes[1], ''];
                Cleanup::$children[$key] = $process;
            }
            $read = array_map(fn (array $r) => $r[1], $running);
            $none = null;
            // A signal (the cancel) may cut the wait short; the loop just waits again.
            if (@stream_select($read, $none, $none, 1) === false) {
                continue;
            }
            foreach ($running as $key => [$process, $pipe, $pending]) {
                $chunk = fread($pipe, 8192);
                if (is_string($chunk) && $chunk !== '') {
                    $pending .= $chunk;
                    while (($nl = strpos($pending, "\n")) !== false) {
                        relay(substr($pending, 0, $nl));
                        $pending = substr($pending, $nl + 1);
                    }
                    $running[$key][2] = $pending;
                } elseif (feof($pipe)) {
                    if ($pending !== '') {
                        relay($pending);
                    }
                    fclose($pipe);
                    unset(Cleanup::$children[$key]);
                    $status = proc_close($process);
                    unset($running[$key]);
                    $queue += $ended((string) $key, $status);
                }
            }
        }
    } finally {
        foreach ($running as $key => [$process, $pipe]) {
            fclose($pipe);
            unset(Cleanup::$children[$key]);
            proc_close($process);
        }
    }
}

/**
 * Removes a private folder of the run in a process of its own while the job goes on: a
 * stage or a copy of the tree holds hundreds of megabytes, whose deletion takes the better
 * part of a second. The folder stays the run's to clean up until finish_removals() has seen
 * it gone; where no rm can be started, it goes at once.
 */
function remove_tree_beside(string $path): void
{
    $rm = find_tool('rm');
    $process = false;
    if ($rm !== null && is_dir($path) && !is_link($path)) {
        $quiet = ['file', '/dev/null', 'w'];
        $process = open_process([$rm, '-rf', '--', $path], [0 => ['file', '/dev/null', 'r'], 1 => $quiet, 2 => $quiet], $pipes, null, getenv());
    }
    if (!is_resource($process)) {
        remove_tree($path);
        Cleanup::forgetTree($path);
        return;
    }
    // A cancel stops it like the other tools beside the job, and removes what is left.
    Cleanup::$children['removal ' . $path] = $process;
    removals()[$path] = $process;
}

/** @return array<string, resource> the removals under way, by folder */
function &removals(): array
{
    static $removals = [];
    return $removals;
}

/** Waits for the removals under way; what one left goes now. */
function finish_removals(): void
{
    $removals = &removals();
    foreach ($removals as $path => $process) {
        proc_close($process);
        unset(Cleanup::$children['removal ' . $path], $removals[$path]);
        // PHP still holds what it last saw of the folder: a directory rm has since taken away.
        clearstatcache(true, $path);
        remove_tree($path);
        Cleanup::forgetTree($path);
    }
}

// What a build beside others writes in front of its failure, on a line of its own: no line
// that say() writes starts with it.
const FORKED_FAILURE = "\0";

/**
 * Runs each job in a process of its own, all at the same time, and passes their lines on
 * as they come, whole, each with its job's name in front. Returns the failure of each job
 * that failed, by name; the others' work is done.
 * @param array<string, callable(): void> $jobs
 * @return array<string, string>
 */
function run_forked(array $jobs): array
{
    $signals = [SIGABRT, SIGTERM, SIGINT, SIGHUP];
    /** @var array<string, array{0: int, 1: resource, 2: string}> $running */
    $running = [];
    $failures = [];
    try {
        foreach ($jobs as $name => $job) {
            $pair = @stream_socket_pair(STREAM_PF_UNIX, STREAM_SOCK_STREAM, STREAM_IPPROTO_IP);
            if ($pair === false) {
                throw new Failure(sprintf(_('could not start the build for %s'), $name));
            }
            // No cancel between the fork and the child's own handlers: the script's would
            // remove every tree of the job from the child.
            $mask = [];
            pcntl_sigprocmask(SIG_BLOCK, $signals, $mask);
            $pid = pcntl_fork();
            if ($pid === 0) {
                fclose($pair[0]);
                foreach ($running as [, $socket]) {
                    fclose($socket);
                }
                run_forked_child($job, $pair[1], $signals, $mask);
            }
            if ($pid > 0) {
                Cleanup::$forked[$pid] = true;
            }
            pcntl_sigprocmask(SIG_SETMASK, $mask);
            fclose($pair[1]);
            if ($pid < 0) {
                fclose($pair[0]);
                throw new Failure(sprintf(_('could not start the build for %s'), $name));
            }
            stream_set_blocking($pair[0], false);
            $running[$name] = [$pid, $pair[0], ''];
        }
        while ($running !== []) {
            $read = array_column($running, 1);
            $none = null;
            // A signal (the cancel) may cut the wait short; the loop just waits again.
            if (@stream_select($read, $none, $none, 1) === false) {
                continue;
            }
            foreach ($running as $name => [$pid, $socket, $pending]) {
                $chunk = fread($socket, 65536);
                if (is_string($chunk) && $chunk !== '') {
                    $pending .= $chunk;
                    while (($nl = strpos($pending, "\n")) !== false) {
                        forked_line((string) $name, substr($pending, 0, $nl), $failures);
                        $pending = substr($pending, $nl + 1);
                    }
                    $running[$name][2] = $pending;
                    continue;
                }
                if (!feof($socket)) {
                    continue;
                }
                if ($pending !== '') {
                    forked_line((string) $name, $pending, $failures);
                }
                fclose($socket);
                unset($running[$name]);
                pcntl_waitpid($pid, $status);
                unset(Cleanup::$forked[$pid]);
                if (!isset($failures[$name]) && !(pcntl_wifexited($status) && pcntl_wexitstatus($status) === 0)) {
                    $failures[$name] = pcntl_wifsignaled($status)
                        ? sprintf(_('its build ended unexpectedly (signal %d)'), pcntl_wtermsig($status))
                        : sprintf(_('its build ended unexpectedly (status %d)'), pcntl_wexitstatus($status));
                }
            }
        }
    } finally {
        foreach ($running as [$pid, $socket]) {
            fclose($socket);
            posix_kill($pid, SIGTERM);
            pcntl_waitpid($pid, $status);
            unset(Cleanup::$forked[$pid]);
        }
    }
    return $failures;
}

/** A line of a build beside others: its failure, or a line of its log with its name in front. */
function forked_line(string $name, string $line, array &$failures): void
{
    if (str_starts_with($line, FORKED_FAILURE)) {
        $failures[$name] = substr($line, strlen(FORKED_FAILURE));
        return;
    }
    // Already escaped by the build's own say().
    say('  [' . $name . '] ' . (str_starts_with($line, '  ') ? substr($line, 2) : $line));
}

/**
 * The process of one build beside others: its lines go to $socket, a cancel stops its make
 * and removes only what it made itself, and its failure is its last line.
 * @param resource $socket
 */
function run_forked_child(callable $job, $socket, array $signals, array $mask): never
{
    output_stream($socket);
    Cleanup::forChild();
    $removals = &removals();
    $removals = [];
    $handler = static function (): void {
        Cleanup::stopChild();
        Cleanup::run();
        exit(1);
    };
    foreach ($signals as $signal) {
        pcntl_signal($signal, $handler);
    }
    pcntl_sigprocmask(SIG_SETMASK, $mask);
    report_php_errors_to($socket);
    $status = 0;
    try {
        $job();
    } catch (Failure $failure) {
        $status = 1;
        fwrite($socket, FORKED_FAILURE . str_replace("\n", ' ', $failure->getMessage()) . "\n");
    } catch (\Throwable $error) {
        $status = 1;
        fwrite($socket, FORKED_FAILURE . sprintf(_('internal error: %s'), str_replace("\n", ' ', $error->getMessage())) . "\n");
    }
    Cleanup::run();
    fclose($socket);
    exit($status);
}

/**
 * What PHP says of a build beside others goes to the script with the build's lines, and so
 * with its target's name, instead of to the standard error the builds share; a fatal error
 * is the build's failure.
 * @param resource $socket
 */
function report_php_errors_to($socket): void
{
    // In PHP's own words, as it would have shown them.
    $names = [E_WARNING => 'Warning', E_NOTICE => 'Notice', E_DEPRECATED => 'Deprecated', E_USER_WARNING => 'Warning',
        E_USER_NOTICE => 'Notice', E_USER_DEPRECATED => 'Deprecated'];
    ini_set('display_errors', '0');
    ini_set('log_errors', '0');
    set_error_handler(static function (int $level, string $message, string $file, int $line) use ($names): bool {
        // Silenced with @, or fatal: left to PHP, which shows nothing now.
        if ((error_reporting() & $level) === 0 || !isset($names[$level])) {
            return false;
        }
        say('  ' . sprintf('%s: %s in %s on line %d', $names[$level], $message, $file, $line));
        return true;
    });
    register_shutdown_function(static function () use ($socket): void {
        $error = error_get_last();
        if ($error !== null && ($error['type'] & (E_ERROR | E_PARSE | E_CORE_ERROR | E_COMPILE_ERROR)) !== 0 && is_resource($socket)) {
            @fwrite($socket, FORKED_FAILURE . sprintf(_('internal error: %s'), str_replace("\n", ' ', $error['message'])) . "\n");
        }
    });
}

/**
 * The subdirectories that a generated Makefile builds, as fpcmake's own recursion takes
 * them: its target directories and example directories for every target. Null when one is
 * named through a variable, which only fpcmake can resolve.
 * @return list<string>|null
 */
function generated_subdirectories(string $makefile): ?array
{
    $text = @file_get_contents($makefile);
    if (!is_string($text)) {
        return null;
    }
    preg_match_all('/^override TARGET_(?:EXAMPLE)?DIRS\+?=(.*)$/m', $text, $m);
    $dirs = [];
    foreach ($m[1] as $list) {
        foreach (preg_split('/\s+/', trim($list), -1, PREG_SPLIT_NO_EMPTY) as $dir) {
            if (str_contains($dir, '$')) {
                return null;
            }
            $dirs[$dir] = true;
        }
    }
    return array_keys($dirs);
}

/**
 * Writes the tree's Makefiles from their Makefile.fpc sources, as `fpcmake -Tall -r -w -q`
 * does, but with one process per directory, many at a time.
 */
function generate_makefiles(string $fpcmake, string $directory, int $jobs): void
{
    if ($jobs > 1) {
        $count = generate_makefiles_from_the_top($fpcmake, $directory, $jobs);
        if ($count !== null) {
            say('  ' . sprintf(_('%d Makefiles written, up to %d at a time.'), $count, $jobs));
            return;
        }
    }
    $status = run_tool([$fpcmake, '-Tall', '-r', '-w', '-q'], $directory);
    if ($status !== 0 || !is_file($directory . '/Makefile')) {
        throw new Failure(sprintf(_('fpcmake failed while generating the Makefiles (status %d)'), $status));
    }
}

/**
 * A directory's Makefile names its subdirectories, so their fpcmake starts once it is
 * written; each process writes its own directory's Makefile only, so they cannot race.
 * Returns how many were written, or null when fpcmake has to go through the tree by itself.
 */
function generate_makefiles_from_the_top(string $fpcmake, string $directory, int $jobs): ?int
{
    $argv = fn (string $file) => [$fpcmake, '-Tall', '-w', '-q', $file];
    $seen = ['Makefile.fpc' => true];
    $byItself = false;
    run_tools_concurrently(['Makefile.fpc' => $argv('Makefile.fpc')], $directory, $jobs,
        function (string $file, int $status) use ($argv, $directory, &$seen, &$byItself): array {
            $makefile = $directory . '/' . substr($file, 0, -strlen('.fpc'));
            if ($status !== 0 || !is_file($makefile)) {
                throw new Failure(sprintf(_('fpcmake failed while generating the Makefiles (status %d)'), $status));
            }
            $subdirectories = $byItself ? [] : generated_subdirectories($makefile);
            if ($subdirectories === null) {
                say('  ' . sprintf(_('%s names its subdirectories through variables, so fpcmake goes through the tree by itself.'), $file));
                $byItself = true;
                return [];
            }
            $next = [];
            $prefix = str_contains($file, '/') ? dirname($file) . '/' : '';
            foreach ($subdirectories as $dir) {
                $sub = $prefix . $dir . '/Makefile.fpc';
                if (!isset($seen[$sub])) {
                    $seen[$sub] = true;
                    $next[$sub] = $argv($sub);
                }
            }
            return $next;
        });
    return $byItself ? null : count($seen);
}

/** What the compiler says its version is, or '' when it says nothing. */
function compiler_version(string $compiler, array $env = []): string
{
    $lines = [];
    $status = run_tool([$compiler, '-iV'], null, null, $env, function (string $line) use (&$lines): bool {
        $lines[] = trim($line);
        return true;
    });
    return $status === 0 && count($lines) === 1 ? $lines[0] : '';
}

/** The version of the compiler whose sources are in the tree, as its version.pas gives it. */
function source_version(string $directory): ?string
{
    $text = @file_get_contents($directory . '/compiler/version.pas');
    if (!is_string($text)) {
        return null;
    }
    $parts = [];
    foreach (['version_nr', 'release_nr', 'patch_nr'] as $name) {
        if (!preg_match('/^\s*' . $name . "\s*=\s*'([0-9]+)'\s*;/m", $text, $m)) {
            return null;
        }
        $parts[] = $m[1];
    }
    return implode('.', $parts);
}

/**
 * The recipe of the rule whose header is the line at $at: its command lines and the
 * conditionals among them, up to the first line that belongs to neither.
 * @param list<string> $lines
 * @return list<string>
 */
function makefile_recipe(array $lines, int $at): array
{
    $recipe = [];
    $depth = 0;
    for ($i = $at + 1; $i < count($lines); $i++) {
        $line = $lines[$i];
        if (str_starts_with($line, "\t")) {
            $recipe[] = $line;
            continue;
        }
        if (!preg_match('/^(ifdef|ifndef|ifeq|ifneq|else|endif)\b/', $line, $m)) {
            break;
        }
        // A conditional that was opened before the rule closes after it.
        if ($m[1] === 'endif' || $m[1] === 'else') {
            if ($depth === 0) {
                break;
            }
            $depth -= $m[1] === 'endif' ? 1 : 0;
        } else {
            $depth++;
        }
        $recipe[] = $line;
    }
    return $depth === 0 ? $recipe : [];
}

/** @return list<string>|null the recipe of the rule whose header line is $header */
function rule_recipe(array $lines, string $header): ?array
{
    $at = array_search($header, $lines, true);
    return $at === false ? null : makefile_recipe($lines, $at);
}

/** @return list<string>|null the lines of a Makefile of the tree */
function makefile_lines(string $path): ?array
{
    $text = @file_get_contents($path);
    return is_string($text) ? explode("\n", str_replace("\r\n", "\n", $text)) : null;
}

/**
 * The short cycle, written from the tree's own Makefiles: its build recipe, with the cross
 * compiler built by the base compiler straight away instead of by a native compiler that
 * the base compiler builds first. Null, with the reason, unless the recipes are the ones
 * this knows how to shorten: then the tree's own cycle runs.
 */
function short_cycle_makefile(string $directory, ?string &$why): ?string
{
    $top = makefile_lines($directory . '/Makefile');
    $compiler = makefile_lines($directory . '/compiler/Makefile');
    $why = _('the tree\'s build recipe is not one Kiln knows how to shorten');
    if ($top === null || $compiler === null) {
        return null;
    }
    if (rule_recipe($top, 'crossall:') !== ["\t\$(MAKE) all CROSSINSTALL=1"]
        || !in_array('all: versioncheckstartingcompiler build', $top, true)
        || rule_recipe($top, 'compiler_cycle:') !== ["\t\$(MAKE) -C compiler cycle"]
        || !in_array('FPCFPMAKENEW=$(BASEDIR)/compiler/ppc$(SRCEXEEXT)', $top, true)) {
        return null;
    }
    $build = rule_recipe($top, '$(BUILDSTAMP):') ?? [];
    if (($build[0] ?? '') !== "\t\$(MAKE) compiler_cycle RELEASE=1") {
        return null;
    }
    $build[0] = "\t\$(MAKE) -C compiler -f Makefile -f \"\$\$" . SHORT_CYCLE_VARIABLE . '" ' . SHORT_CYCLE_COMPILER_GOAL . ' RELEASE=1';
    $beside = [];
    $rtl = array_search("\t\$(MAKE) rtl_\$(ALLTARGET) \$(BUILDOPTS)", $build, true);
    $packages = makefile_lines($directory . '/packages/Makefile') ?? [];
    // Where the packages' build makes fpmake first, by a rule of its own.
    if ($rtl !== false && ($build[$rtl + 1] ?? '') === "\t\$(MAKE) packages_\$(ALLTARGET) \$(BUILDOPTS)"
        && rule_recipe($top, 'packages_$(ALLTARGET):') === null && rule_recipe($top, 'packages_smart:') === ["\t\$(MAKE) -C packages smart"]
        && rule_recipe($packages, "smart:\tfpmake\$(SRCEXEEXT)") === ["\t\$(LOCALFPMAKE) compile \$(FPMAKE_OPT) -o -XX -o -CX"]
        && preg_grep('/^fpmake\$\(SRCEXEEXT\): fpmake\.pp /', $packages) !== []) {
        $build[$rtl] = "\t\$(MAKE) -f \"\$\$" . SHORT_CYCLE_VARIABLE . '" ' . SHORT_CYCLE_BESIDE_GOAL
            . ' KILN_RTL_GOAL=rtl_$(ALLTARGET) KILN_FPMAKE=fpmake$(SRCEXEEXT) $(BUILDOPTS)';
        $beside = [
            SHORT_CYCLE_BESIDE_GOAL . ': kiln-rtl kiln-fpmake',
            'kiln-rtl:',
            "\t\$(MAKE) \$(KILN_RTL_GOAL)",
            'kiln-fpmake:',
            "\t\$(MAKE) -C packages \$(KILN_FPMAKE)",
        ];
    }

    $packagesLine = array_search("\t\$(MAKE) packages_\$(ALLTARGET) \$(BUILDOPTS)", $build, true);
    if ($packagesLine !== false) {
        // The new compiler stays the packages' compiler: the stand-in hands every call to it.
        $build[$packagesLine] .= '$(if $(' . UNITS_COMPILER_VARIABLE . '), "FPC=$$' . UNITS_COMPILER_VARIABLE . '" \'KILN_COMPILER=$(PPNEW)\')';
    }

    // The cross cycle: a native compiler, then the cross compiler built by it.
    $at = array_search('cycle: override FPC=', $compiler, true);
    if ($at === false || ($compiler[$at + 1] ?? '') !== 'cycle:') {
        return null;
    }
    $cycle = makefile_recipe($compiler, $at + 1);
    $native = "'FPC=\$(BASEDIR)/\$(TEMPNAME)' ";
    if (count($cycle) < 4 || !str_contains($cycle[0], 'CYCLELEVEL=1') || !str_contains($cycle[1], 'CYCLELEVEL=1')) {
        return null;
    }
    $cross = array_slice($cycle, 2);
    foreach ($cross as $i => $line) {
        $byNative = $i < 2;
        if ($byNative !== (str_contains($line, $native) && str_contains($line, 'CYCLELEVEL=2'))
            || substr_count(str_replace($native, '', $line), '$(TEMPNAME)') > 0) {
            return null;
        }
    }
    $cross = array_map(fn (string $line) => str_replace($native, "'FPC=\$(FPC)' ", $line), $cross);

    $why = null;
    return implode("\n", [
        '# Written by Kiln from the Makefiles of ' . str_replace("\n", ' ', $directory) . ': their build of the',
        '# cross compiler, with the base compiler building it straight away.',
        '.PHONY: ' . SHORT_CYCLE_GOAL . ' ' . SHORT_CYCLE_COMPILER_GOAL . ($beside === [] ? '' : ' ' . SHORT_CYCLE_BESIDE_GOAL . ' kiln-rtl kiln-fpmake'),
        // Without a native compiler of the tree, fpmake is built by the base compiler too.
        'override FPCFPMAKENEW=$(FPC)',
        SHORT_CYCLE_GOAL . ': versioncheckstartingcompiler',
        ...$build,
        ...$beside,
        SHORT_CYCLE_COMPILER_GOAL . ':',
        ...$cross,
        '',
    ]);
}

/**
 * The build of one target in the source tree: make's crossall, reused only if the same
 * compiler made it for the same target and options, with make's jobs, the short cycle
 * where the base compiler is of the tree's version, and a serial retry of what fails.
 */
final class CompilerBuild
{
    private string $make;
    private string $directory;
    private string $compiler;
    private string $target;
    private string $binutils;
    private int $jobs;

    public function __construct(string $make, string $directory, string $compiler, string $target, string $binutils, int $jobs)
    {
        $this->make = $make;
        $this->directory = $directory;
        $this->compiler = $compiler;
        $this->target = $target;
        $this->binutils = $binutils;
        $this->jobs = max(1, $jobs);
    }

    private function stampPath(): string
    {
        return $this->directory . '/build-stamp.' . $this->target;
    }

    private function recordPath(): string
    {
        return $this->directory . '/' . BUILD_RECORD_PREFIX . $this->target;
    }

    /** @return array<string, string> what a build is made by, which a reused one must match */
    private function identity(array $variables): array
    {
        $hash = @hash_file('sha256', $this->compiler);
        if ($hash === false) {
            throw new Failure(sprintf(_('could not read the base compiler %s'), $this->compiler));
        }
        $options = array_values(array_filter($variables,
            fn (string $v) => !in_array(explode('=', $v, 2)[0], BUILD_VARIABLES_NOT_RECORDED, true)));
        sort($options, SORT_STRING);
        // As the record keeps it, so that a name that is not UTF-8 compares equal too.
        return json_decode(json_encode([
            'target' => $this->target,
            'compiler sha256' => $hash,
            'compiler version' => compiler_version($this->compiler),
            'options' => implode(' ', $options),
            'binutils' => $this->binutils,
        ], JSON_INVALID_UTF8_SUBSTITUTE), true);
    }

    /** A compiler as the log names it; $identity may come from a record, so anything may be in it. */
    private function describe(array $identity, mixed $compiler): string
    {
        // Translators: in place of the compiler's path, after "it was made by another compiler,".
        return (is_string($compiler) && $compiler !== '' ? $compiler : _('an unnamed compiler')) . ' (' . $this->details($identity) . ')';
    }

    /** "version 3.2.2, sha256 0123456789ab": what tells one compiler from another. */
    private function details(array $identity): string
    {
        $text = fn (mixed $value) => is_string($value) ? $value : '';
        $version = $text($identity['compiler version'] ?? null);
        return sprintf(_('%s, sha256 %s'), $version === '' ? _('no version') : sprintf(_('version %s'), $version),
            substr($text($identity['compiler sha256'] ?? null), 0, 12) ?: _('unknown'));
    }

    /** Whether the tree holds a finished build that this one would use as it is. */
    public function isReusable(array $variables): bool
    {
        return is_file($this->stampPath()) && $this->whyNotReused($this->identity($variables)) === null;
    }

    /** Why the tree's finished build may not be reused for $identity, or null when it may. */
    private function whyNotReused(array $identity): ?string
    {
        $text = @file_get_contents($this->recordPath());
        $record = is_string($text) ? json_decode($text, true) : null;
        if (!is_array($record) || !is_array($record['identity'] ?? null)) {
            return _('Kiln has no record of what made it');
        }
        $old = $record['identity'];
        if (($old['compiler sha256'] ?? null) !== $identity['compiler sha256']
            || ($old['compiler version'] ?? null) !== $identity['compiler version']) {
            return sprintf(_('it was made by another compiler, %s'), $this->describe($old, $record['compiler'] ?? null));
        }
        $differences = ['target' => _('it was made with other target (%s)'), 'options' => _('it was made with other options (%s)'),
            'binutils' => _('it was made with other binutils (%s)')];
        foreach ($differences as $key => $format) {
            if (($old[$key] ?? null) !== $identity[$key]) {
                return sprintf($format, is_string($old[$key] ?? null) ? $old[$key] : _('none'));
            }
        }
        clearstatcache(true, $this->stampPath());
        if (($record['stamp'] ?? null) !== @filemtime($this->stampPath())) {
            return _('it was made again after Kiln recorded it');
        }
        return null;
    }

    private function writeRecord(array $identity, string $cycle, array $apart): void
    {
        clearstatcache(true, $this->stampPath());
        $record = ['identity' => $identity, 'compiler' => $this->compiler, 'cycle' => $cycle, 'jobs' => $this->jobs, 'units apart' => $apart,
            'stamp' => @filemtime($this->stampPath())];
        $partial = dirname($this->recordPath()) . '/.' . basename($this->recordPath()) . '.' . bin2hex(random_bytes(8));
        $json = json_encode($record, JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE) . "\n";
        if (@file_put_contents($partial, $json) === false || !@rename($partial, $this->recordPath())) {
            @unlink($partial);
            say('  ' . _('Kiln could not record what built the tree; an installation from it builds it again.'));
        }
    }

    /** Builds the cross compiler and its units, or finds them built by this very compiler. */
    public function build(array $variables): void
    {
        $identity = $this->identity($variables);
        $what = 'building the compiler';
        if (is_file($this->stampPath())) {
            $why = $this->whyNotReused($identity);
            // make would find its stamp and do nothing either.
            if ($why === null) {
                say('  ' . sprintf(_('The tree was built for %s by this compiler (%s) with the same options; that build is used.'),
                    $this->target, $this->details($identity)));
                return;
            }
            // Without its stamps, make's build cleans each part for the target before it
            // builds it again: the compiler, the RTL and the packages.
            say('  ' . sprintf(_('The tree\'s build for %s is cleaned first: %s.'), $this->target, $why));
            foreach ([$this->stampPath(), $this->directory . '/base.build-stamp.' . $this->target] as $stamp) {
                if (file_exists($stamp) && !@unlink($stamp)) {
                    throw new Failure(sprintf(_('could not remove %s to clean the tree\'s build'), $stamp));
                }
            }
        }
        if (file_exists($this->recordPath()) && !@unlink($this->recordPath())) {
            throw new Failure(sprintf(_('could not remove %s'), $this->recordPath()));
        }

        $cycle = 'full';
        $apart = [];
        $makefile = $this->shortCycle($identity['compiler version']);
        if ($makefile !== null) {
            $cycle = 'short';
            try {
                $env = [SHORT_CYCLE_VARIABLE => $makefile] + $this->unitsCompiler(dirname($makefile), $identity['compiler version']);
                $status = $this->run(['-f', 'Makefile', '-f', $makefile, SHORT_CYCLE_GOAL, ...$variables, 'CROSSINSTALL=1'],
                    $this->jobs, $env);
                $apart = $this->tellUnitsApart(dirname($makefile) . '/' . UNITS_REPORT);
            } finally {
                remove_tree(dirname($makefile));
                Cleanup::forgetTree(dirname($makefile));
            }
            if ($status !== 0) {
                // The tree's own recipe starts by cleaning what the short one built.
                say('  ' . sprintf(_('The short cycle failed (status %d); building once more the tree\'s own way, with one job.'), $status));
                $cycle = 'full';
                $apart = [];
                $this->makeOnce(['crossall', ...$variables], $what, 1);
            }
        } else {
            $this->make(['crossall', ...$variables], $what);
        }
        $this->writeRecord($identity, $cycle, $apart);
    }

    /**
     * The environment that points the packages' build at the stand-in for the compiler that
     * compiles a package's units apart, written into $folder; none, with the reason said,
     * when the stand-in cannot run there.
     * @return array<string, string>
     */
    private function unitsCompiler(string $folder, string $version): array
    {
        if ($this->jobs < 2) {
            return [];
        }
        $helper = __DIR__ . '/build_units.php';
        $standIn = $folder . '/units-compiler';
        // Make splits the packages' compiler at spaces, and a shell reads it: a plain path only.
        if (!preg_match('~^[A-Za-z0-9_./+-]+$~', $standIn) || PHP_BINARY === '') {
            say('  ' . sprintf(_('Each package\'s units are compiled in one process: the path of the temporary folder, %s, is not one make can pass on.'), $folder));
            return [];
        }
        $quote = fn (string $text) => "'" . str_replace("'", "'\\''", $text) . "'";
        $text = implode("\n", [
            '#!/bin/sh',
            '# Written by Kiln: a package\'s build unit goes to build_units.php, any other call to the compiler.',
            'for a do',
            '  case $a in',
            '  */BuildUnit_*.pp|BuildUnit_*.pp)',
            '    exec ' . $quote(PHP_BINARY) . ' ' . $quote($helper) . ' ' . $quote($folder . '/' . UNITS_REPORT) . ' ' . $this->jobs
                . ' "$KILN_COMPILER" "$@" ;;',
            '  esac',
            'done',
            'exec "$KILN_COMPILER" "$@"',
            '',
        ]);
        if (!is_file($helper) || @file_put_contents($standIn, $text) === false || !@chmod($standIn, 0700)) {
            say('  ' . _('Each package\'s units are compiled in one process: Kiln could not write its stand-in for the compiler.'));
            return [];
        }
        // Where the folder is mounted without the right to run programs, this is where it shows.
        if (compiler_version($standIn, ['KILN_COMPILER' => $this->compiler]) !== $version) {
            say('  ' . sprintf(_('Each package\'s units are compiled in one process: Kiln\'s stand-in for the compiler does not run in %s.'), $folder));
            return [];
        }
        return [UNITS_COMPILER_VARIABLE => $standIn];
    }

    /**
     * Tells the log which packages had their units compiled apart, and which had to go back to one process.
     * @return list<string> the packages compiled apart
     */
    private function tellUnitsApart(string $report): array
    {
        $apart = [];
        $units = 0;
        foreach (@file($report, FILE_IGNORE_NEW_LINES | FILE_SKIP_EMPTY_LINES) ?: [] as $line) {
            $entry = json_decode($line, true);
            if (!is_array($entry) || !is_string($entry['package'] ?? null)) {
                continue;
            }
            if (($entry['split'] ?? false) === true) {
                $apart[] = $entry['package'];
                $units += is_int($entry['units'] ?? null) ? $entry['units'] : 0;
            } elseif (is_string($entry['unit'] ?? null)) {
                say('  ' . sprintf(_('Compiling the units of %s apart failed at %s; they were compiled in one process, as fpmake asks.'),
                    $entry['package'], $entry['unit']));
            }
        }
        if ($apart !== []) {
            say('  ' . sprintf(_('Packages whose units were compiled in processes of their own, beside each other: %s (%d units).'),
                implode(', ', $apart), $units));
        }
        return $apart;
    }

    /** The short cycle's makefile, written into a private folder; null when the tree's own cycle runs. */
    private function shortCycle(string $version): ?string
    {
        $source = source_version($this->directory);
        if ($source === null || $version !== $source) {
            say('  ' . sprintf(_('The base compiler\'s version (%s) is not the tree\'s (%s), so a native compiler of the tree is built first.'),
                $version === '' ? _('none') : $version, $source ?? _('unknown')));
            return null;
        }
        $text = short_cycle_makefile($this->directory, $why);
        if ($text === null) {
            say('  ' . sprintf(_('A native compiler of the tree is built first: %s.'), $why));
            return null;
        }
        $folder = sys_get_temp_dir() . '/kiln-build-' . bin2hex(random_bytes(8));
        Cleanup::addTree($folder);
        if (!@mkdir($folder, 0700) || @file_put_contents($folder . '/short-cycle.mk', $text) === false) {
            remove_tree($folder);
            Cleanup::forgetTree($folder);
            throw new Failure(sprintf(_('could not write the short cycle\'s makefile in %s'), sys_get_temp_dir()));
        }
        say('  ' . sprintf(_('The base compiler is of the tree\'s version (%s), so it builds the cross compiler straight away.'), $source));
        return $folder . '/short-cycle.mk';
    }

    private function run(array $args, int $jobs, array $env = []): int
    {
        $argv = [$this->make, ...($jobs > 1 ? ['-j' . $jobs] : []), '-C', $this->directory, ...$args];
        return run_tool($argv, null, null, $env);
    }

    /** make with the build's jobs; if that fails, once more with one job. */
    public function make(array $args, string $what): void
    {
        if ($this->jobs > 1) {
            $status = $this->run($args, $this->jobs);
            if ($status === 0) {
                return;
            }
            say('  ' . sprintf(self::failureTexts($what)[0], $this->jobs, $status));
        }
        $this->makeOnce($args, $what, 1);
    }

    private function makeOnce(array $args, string $what, int $jobs): void
    {
        $status = $this->run($args, $jobs);
        if ($status !== 0) {
            throw new Failure(sprintf(self::failureTexts($what)[1], $status));
        }
    }

    /**
     * What is said when make fails at $what: before the serial retry, and as the failure.
     * One sentence for each, so that a language can say it as a whole.
     * @return array{0: string, 1: string}
     */
    private static function failureTexts(string $what): array
    {
        return match ($what) {
            'building the compiler' => [
                _('make failed with %d jobs (status %d) while building the compiler; once more with one job, as parallel builds of some versions race.'),
                _('make failed while building the compiler (status %d)')],
            'staging the compiler' => [
                _('make failed with %d jobs (status %d) while staging the compiler; once more with one job, as parallel builds of some versions race.'),
                _('make failed while staging the compiler (status %d)')],
            default => [
                _('make failed with %d jobs (status %d); once more with one job, as parallel builds of some versions race.'),
                _('make failed (status %d)')],
        };
    }
}
