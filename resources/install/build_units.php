<?php
// Stands in for the compiler while fpmake builds the packages:
//   php build_units.php REPORT JOBS COMPILER ARGUMENT...
// fpmake compiles all units of a package in one compiler process, through a generated
// "build unit" that uses them all; the largest packages then take a core each for many
// seconds at the end of the build. Given that call, this compiles the units in separate
// processes instead, each once the units it uses are built, as many at a time as JOBS, and
// writes what the one process would have: every unit is compiled as a unit used by a unit
// of one line, which loads first what the build unit's earlier units had loaded where a unit
// records it. It does so only where that is known from the sources, where no unit has
// generics (a specialization is named from what the process built before it) and where the
// sizes of the sources promise a gain. Any other call, and any failure, goes to COMPILER as
// it came (after a failure, once the outputs of the attempt are gone). One JSON line for
// each build unit compiled apart, or tried, is appended to REPORT, for the install script's log.

declare(strict_types=1);

namespace Kiln\Install\BuildUnits;

require_once __DIR__ . '/cleanup.php';

use function Kiln\Install\remove_tree;

const SOURCE_EXTENSIONS = ['.pp', '.pas', '.p'];

final class NotSplit extends \Exception
{
}

/** What a cancel has to end and remove: the compiles running, and the folder they run from. */
final class Running
{
    public static ?string $work = null;
    /** @var array<string, resource> */
    public static array $processes = [];

    public static function stopOnSignals(): void
    {
        if (!function_exists('pcntl_async_signals')) {
            return;
        }
        pcntl_async_signals(true);
        foreach ([SIGTERM, SIGINT, SIGHUP] as $signal) {
            pcntl_signal($signal, function (int $signal): void {
                foreach (self::$processes as $process) {
                    @proc_terminate($process, $signal);
                }
                if (self::$work !== null) {
                    remove_tree(self::$work);
                }
                exit(128 + $signal);
            });
        }
    }
}

/** Runs the compiler in place of this process, with the arguments it came with. */
function compile_as_asked(string $compiler, array $args): never
{
    if (function_exists('pcntl_exec')) {
        @pcntl_exec($compiler, $args);
    }
    $process = proc_open([$compiler, ...$args], [0 => STDIN, 1 => STDOUT, 2 => STDERR], $pipes);
    exit(is_resource($process) ? proc_close($process) : 127);
}

/**
 * A Pascal source's tokens as far as uses clauses and directives go: identifiers, ";", ","
 * and directives ("{$NAME argument}"), with comments and strings dropped.
 * @return list<array{0: string, 1: string}> [kind, text]: kind is "word", "punct" or "directive"
 */
function pascal_tokens(string $text): array
{
    $tokens = [];
    $length = strlen($text);
    for ($i = 0; $i < $length;) {
        $c = $text[$i];
        if ($c === '{' || ($c === '(' && ($text[$i + 1] ?? '') === '*')) {
            $close = $c === '{' ? '}' : '*)';
            $start = $i + strlen($close);
            $end = strpos($text, $close, $start);
            $end = $end === false ? $length : $end;
            if (($text[$start] ?? '') === '$') {
                $tokens[] = ['directive', trim(substr($text, $start + 1, $end - $start - 1))];
            }
            $i = $end + strlen($close);
        } elseif ($c === '/' && ($text[$i + 1] ?? '') === '/') {
            $end = strpos($text, "\n", $i);
            $i = $end === false ? $length : $end;
        } elseif ($c === "'") {
            $end = strpos($text, "'", $i + 1);
            $i = $end === false ? $length : $end + 1;
        } elseif (ctype_alpha($c) || $c === '_' || $c === '&') {
            $start = $i++;
            while ($i < $length && (ctype_alnum($text[$i]) || $text[$i] === '_' || $text[$i] === '.')) {
                $i++;
            }
            $tokens[] = ['word', strtolower(ltrim(substr($text, $start, $i - $start), '&'))];
        } else {
            if ($c === ';' || $c === ',') {
                $tokens[] = ['punct', $c];
            }
            $i++;
        }
    }
    return $tokens;
}

/**
 * What one unit's source, with its include files, tells the schedule: the units it uses, in
 * the order it names them (of any branch of its conditionals but one for another compiler,
 * so never fewer than the compiler loads), each with whether the use is certain; the mode
 * it sets, null for none; its size with its include files; and whether it declares or
 * specializes generics. Throws when a mode is set under a condition or an include
 * file cannot be found, as then its mode is not known.
 * @param list<string> $includeDirs
 * @return array{uses: list<array{0: string, 1: bool}>, mode: ?string, bytes: int, generics: bool}
 */
function scan_unit(string $path, array $includeDirs, int $depth = 0): array
{
    $text = @file_get_contents($path);
    if (!is_string($text) || $depth > 8) {
        throw new NotSplit("cannot read $path");
    }
    $uses = [];
    $mode = null;
    $bytes = strlen($text);
    $generics = false;
    // The conditions the scan is under: true or false where it is known (whether this is the
    // compiler, FPC), null where it is not.
    $conditions = [];
    $inUses = false;
    foreach (pascal_tokens($text) as [$kind, $value]) {
        // Whether what is read now is compiled: false in a branch for another compiler.
        $active = in_array(false, $conditions, true) ? false : (in_array(null, $conditions, true) ? null : true);
        if ($kind === 'directive') {
            $name = strtolower(preg_split('/[\s+-]/', $value, 2)[0] ?? '');
            $argument = trim(substr($value, strlen($name)));
            $onFpc = strtolower($argument) === 'fpc';
            if ($name === 'ifdef' || $name === 'ifndef') {
                $conditions[] = $onFpc ? $name === 'ifdef' : null;
            } elseif ($name === 'if' || $name === 'ifopt') {
                $conditions[] = null;
            } elseif ($name === 'else' && $conditions !== []) {
                $top = array_pop($conditions);
                $conditions[] = $top === null ? null : !$top;
            } elseif ($name === 'elseif' && $conditions !== []) {
                array_pop($conditions);
                $conditions[] = null;
            } elseif ($name === 'endif' || $name === 'ifend') {
                array_pop($conditions);
            } elseif ($active === false) {
                continue;
            } elseif ($name === 'mode') {
                if ($active === null) {
                    throw new NotSplit("$path sets its mode under a condition");
                }
                $mode = strtolower($argument);
            } elseif (($name === 'i' && $argument !== '' && !in_array($argument[0], ['+', '-', '%'], true))
                || ($name === 'include' && !str_starts_with($argument, '%'))) {
                $included = scan_unit(find_include(trim($argument, "'\""), dirname($path), $includeDirs), $includeDirs, $depth + 1);
                foreach ($included['uses'] as [$used, $certain]) {
                    $uses[] = [$used, $certain && $active === true];
                }
                $bytes += $included['bytes'];
                $generics = $generics || $included['generics'];
                if ($included['mode'] !== null) {
                    if ($active === null) {
                        throw new NotSplit("$path includes a mode under a condition");
                    }
                    $mode = $included['mode'];
                }
            }
            continue;
        }
        if ($kind === 'word' && ($value === 'generic' || $value === 'specialize')) {
            $generics = true;
        } elseif ($kind === 'word' && $value === 'uses') {
            $inUses = true;
        } elseif ($inUses && $kind === 'punct' && $value === ';') {
            $inUses = false;
        } elseif ($inUses && $kind === 'word' && $value !== 'in' && $active !== false) {
            // One under an unknown condition may be a use, or not.
            $uses[] = [$value, $active === true];
        }
    }
    return ['uses' => $uses, 'mode' => $mode, 'bytes' => $bytes, 'generics' => $generics];
}

/** The include file as the compiler finds it: beside the including file, then on the include path. */
function find_include(string $name, string $beside, array $includeDirs): string
{
    $names = pathinfo($name, PATHINFO_EXTENSION) === '' ? [$name . '.inc', $name . '.pp', $name . '.pas', $name] : [$name];
    foreach ([$beside, ...$includeDirs] as $dir) {
        foreach ($names as $candidate) {
            $path = str_starts_with($candidate, '/') ? $candidate : $dir . '/' . $candidate;
            if (is_file($path)) {
                return $path;
            }
        }
    }
    throw new NotSplit("cannot find the include file $name");
}

/**
 * The call as a plan: the build unit's units in its order, each with its source, the units of
 * the package it uses, and the mode its compile starts from; and the arguments for one unit's
 * compile. Throws when the call is not a build unit's or any unit cannot be placed.
 */
function plan(array $args): array
{
    $mains = array_keys(array_filter($args, fn (string $a) => !str_starts_with($a, '-')));
    $main = count($mains) === 1 ? $args[$mains[0]] : '';
    if (!preg_match('~(^|/)BuildUnit_\w+\.pp$~', $main)) {
        throw new NotSplit('not a build unit');
    }
    $text = @file_get_contents($main);
    if (!is_string($text)
        || !preg_match('~\Aunit (\w+);\ninterface\nuses\n([\w.]+(?:\n,[\w.]+)*)\n;\nimplementation\nend\.\n\z~', $text, $m)) {
        throw new NotSplit('the build unit is not of the form fpmake writes');
    }
    $names = array_map('strtolower', explode("\n,", $m[2]));
    if (count(array_unique($names)) !== count($names) || count($names) < 2) {
        throw new NotSplit('nothing to compile apart');
    }
    $output = null;
    $commandMode = null;
    $unitDirs = [];
    $includeDirs = [];
    foreach ($args as $i => $arg) {
        if ($i === $mains[0]) {
            continue;
        }
        if (str_starts_with($arg, '@') || str_starts_with($arg, '-M') || str_contains($arg, '*') || str_contains($arg, '?')) {
            throw new NotSplit("an argument this cannot follow: $arg");
        }
        if (str_starts_with($arg, '-S') && !str_starts_with($arg, '-Se')) {
            $switches = substr($arg, 2);
            if (strspn($switches, '2acdghikmostvxy') !== strlen($switches)) {
                throw new NotSplit("an argument this cannot follow: $arg");
            }
            $commandMode = str_contains($switches, '2') ? 'objfpc' : (str_contains($switches, 'd') ? 'delphi' : $commandMode);
        } elseif (str_starts_with($arg, '-FU')) {
            $output = substr($arg, 3);
        } elseif (str_starts_with($arg, '-Fu')) {
            $unitDirs[] = rtrim(substr($arg, 3), '/');
        } elseif (str_starts_with($arg, '-Fi')) {
            $includeDirs[] = rtrim(substr($arg, 3), '/');
        }
    }
    if ($output === null || $output === '' || !is_dir($output)) {
        throw new NotSplit('no unit output folder');
    }
    // Where the compiler looks for a unit's source: beside the main file, then on the unit path.
    $searched = [dirname($main), ...$unitDirs];
    $units = [];
    $sourceDirs = [];
    foreach ($names as $name) {
        $found = [];
        foreach ($searched as $dir) {
            foreach (SOURCE_EXTENSIONS as $extension) {
                $path = $dir . '/' . $name . $extension;
                if (is_file($path)) {
                    $found[realpath($path)] = $path;
                }
            }
        }
        if (count($found) !== 1) {
            throw new NotSplit(count($found) === 0 ? "no source of $name" : "more than one source of $name");
        }
        $path = array_values($found)[0];
        $sourceDirs[dirname($path)] = true;
        $units[$name] = ['source' => $path];
    }
    // Placing the sources in a folder of their own hides every other unit of the package from
    // a compile: a use the scan missed fails it (and sends the call to the compiler as it
    // came) instead of letting two processes build the same unit.
    $common = [];
    foreach ($args as $i => $arg) {
        if ($i === $mains[0] || (str_starts_with($arg, '-Fu') && isset($sourceDirs[rtrim(substr($arg, 3), '/')]))) {
            continue;
        }
        $common[] = $arg;
    }
    $scans = [];
    foreach ($units as $name => $unit) {
        $dir = dirname($unit['source']);
        $scans[$name] = scan_unit($unit['source'], [$dir, ...array_keys($sourceDirs), ...$includeDirs]);
    }
    // The order the build unit's compile starts the units in: each as the build unit names
    // it, unless a unit before it uses it, which then compiles it in its own midst. Only a
    // use that is certain may decide that order.
    $order = [];
    $state = [];
    $visit = function (string $name) use (&$visit, &$order, &$state, $scans, $units): void {
        $state[$name] = 'started';
        $order[] = $name;
        foreach ($scans[$name]['uses'] as [$used, $certain]) {
            if (!isset($units[$used]) || $used === $name) {
                continue;
            }
            if (!isset($state[$used])) {
                if (!$certain) {
                    throw new NotSplit("$name may use $used, which it would compile first");
                }
                $visit($used);
            } elseif ($state[$used] === 'started') {
                throw new NotSplit("$name and $used use each other");
            }
        }
        $state[$name] = 'done';
    };
    foreach (array_keys($units) as $name) {
        if (!isset($state[$name])) {
            $visit($name);
        }
    }

    $planned = [];
    // In a mode given by the command line, the build unit and every wrapper load objpas first themselves.
    $objpasImplied = $commandMode !== null;
    $objpasLoaded = $objpasImplied;
    foreach ($order as $name) {
        $unit = $units[$name];
        $dir = dirname($unit['source']);
        $unit['uses'] = array_values(array_unique(array_filter(array_column($scans[$name]['uses'], 0),
            fn (string $u) => isset($units[$u]) && $u !== $name)));
        // A compile records where it loaded the objpas unit, which modes objfpc and delphi
        // bring, and that differs when a unit started before it in the process loaded it
        // already. The wrapper loads it first where the build unit's earlier units did; where
        // only units of other packages could have, this cannot tell, and the call goes as it came.
        $mode = $scans[$name]['mode'] ?? $commandMode ?? 'fpc';
        // A specialization is named from what the process compiled before it; in mode delphi
        // one needs no keyword that would show it.
        if (in_array($mode, ['macpas', 'iso', 'extendedpascal', 'delphi', 'delphiunicode'], true)) {
            throw new NotSplit("$name is in mode $mode");
        }
        if ($scans[$name]['generics']) {
            throw new NotSplit("$name declares or specializes generics");
        }
        $needsObjpas = $mode === 'objfpc';
        if ($needsObjpas && $planned !== [] && !$objpasLoaded) {
            throw new NotSplit("whether objpas is loaded before $name cannot be told");
        }
        $unit['objpas'] = $objpasLoaded && !$objpasImplied;
        $objpasLoaded = $objpasLoaded || $needsObjpas;
        // Includes are found beside the unit's source first, as when it is compiled where it lies.
        $unit['args'] = ['-Fi' . $dir, ...array_map(fn (string $d) => '-Fi' . $d, array_keys(array_diff_key($sourceDirs, [$dir => true]))), ...$common];
        $planned[$name] = $unit;
    }
    $units = $planned;
    if (!worth_compiling_apart($units, $scans)) {
        throw new NotSplit('compiling the units apart would not be sooner');
    }
    return ['package' => basename(dirname($main)) === '.' ? $m[1] : basename(dirname($main)), 'output' => $output, 'units' => $units];
}

/**
 * Whether compiling apart ends clearly sooner than one process would, by an estimate from
 * the sources' sizes: a process of its own costs each unit the loading of what it uses, and
 * units that use each other in a chain gain nothing.
 */
function worth_compiling_apart(array $units, array $scans): bool
{
    $perByte = 1.2e-6;
    $perProcess = 0.15;
    $serial = 0.0;
    $ends = [];
    $end = function (string $name) use (&$end, &$ends, $units, $scans, $perByte, $perProcess): float {
        if (!isset($ends[$name])) {
            $start = 0.0;
            foreach ($units[$name]['uses'] as $used) {
                $start = max($start, $end($used));
            }
            $ends[$name] = $start + $perProcess + $perByte * $scans[$name]['bytes'];
        }
        return $ends[$name];
    };
    foreach (array_keys($units) as $name) {
        $serial += $perByte * $scans[$name]['bytes'];
        $end($name);
    }
    return max($ends) < 0.7 * $serial;
}

/** @return array<string, string> the output folder's files, each with its size and time */
function snapshot(string $dir): array
{
    $files = [];
    foreach (@scandir($dir) ?: [] as $name) {
        $stat = @lstat($dir . '/' . $name);
        if ($stat !== false && ($stat['mode'] & 0170000) === 0100000) {
            $files[$name] = $stat['size'] . ':' . $stat['mtime'] . ':' . $stat['ino'];
        }
    }
    return $files;
}

/**
 * Compiles every unit of the plan, at most $jobs at once. Output lines are passed on whole,
 * each compile's once it has ended, with the unit's own path in place of the folder it was
 * compiled from. Returns null, or why it stopped: ['why' => text, 'unit' => the unit that failed].
 */
function compile_apart(array $plan, string $compiler, int $jobs, string $work): ?array
{
    $waiting = $plan['units'];
    $running = [];
    $done = [];
    $failure = null;
    $index = 0;
    while (($waiting !== [] && $failure === null) || $running !== []) {
        foreach ($waiting as $name => $unit) {
            if (count($running) >= $jobs || $failure !== null) {
                break;
            }
            if (array_diff($unit['uses'], array_keys($done)) !== []) {
                continue;
            }
            $folder = $work . '/' . $index++;
            $wrapper = 'kiln_bu_' . bin2hex(random_bytes(6));
            $uses = ($unit['objpas'] ? "objpas,\n" : '') . $name;
            if (!@mkdir($folder, 0700) || !@symlink(realpath($unit['source']), $folder . '/' . basename($unit['source']))
                || @file_put_contents("$folder/$wrapper.pp", "unit $wrapper;\ninterface\nuses\n$uses\n;\nimplementation\nend.\n") === false) {
                $failure = ['why' => "could not prepare the compile of $name in $work"];
                break;
            }
            $process = proc_open([$compiler, ...$unit['args'], "$folder/$wrapper.pp"], [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['redirect', 1]], $pipes);
            if (!is_resource($process)) {
                $failure = ['why' => "could not start $compiler", 'unit' => $name];
                break;
            }
            stream_set_blocking($pipes[1], false);
            Running::$processes[$name] = $process;
            $running[$name] = ['process' => $process, 'pipe' => $pipes[1], 'output' => '', 'folder' => $folder, 'wrapper' => $wrapper];
            unset($waiting[$name]);
        }
        if ($running === []) {
            if ($waiting !== [] && $failure === null) {
                $failure = ['why' => 'the units left use each other'];
            }
            break;
        }
        $read = array_map(fn (array $r) => $r['pipe'], $running);
        $none = null;
        @stream_select($read, $none, $none, 1);
        foreach ($running as $name => &$job) {
            $chunk = @fread($job['pipe'], 65536);
            if (is_string($chunk) && $chunk !== '') {
                $job['output'] .= $chunk;
                continue;
            }
            if (!feof($job['pipe'])) {
                continue;
            }
            fclose($job['pipe']);
            $status = proc_close($job['process']);
            unset(Running::$processes[$name]);
            // The wrapper's own unit, in whatever files the options made of it.
            foreach (@scandir($plan['output']) ?: [] as $file) {
                if (str_contains($file, $job['wrapper'])) {
                    @unlink($plan['output'] . '/' . $file);
                }
            }
            unset($running[$name]);
            if ($status === 0) {
                $source = $plan['units'][$name]['source'];
                foreach (explode("\n", rtrim($job['output'], "\n")) as $line) {
                    if (!str_contains($line, $job['wrapper'])) {
                        echo str_replace($job['folder'] . '/' . basename($source), $source, $line), "\n";
                    }
                }
            } else {
                // The compile as asked says what is wrong, if anything is.
                $failure ??= ['why' => "the compile of $name failed (status $status)", 'unit' => $name];
                foreach ($running as $other) {
                    proc_terminate($other['process']);
                }
            }
            if ($status === 0 && $failure === null) {
                $done[$name] = true;
            }
        }
        unset($job);
    }
    return $failure;
}

function report(string $file, array $entry): void
{
    @file_put_contents($file, json_encode($entry, JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE) . "\n", FILE_APPEND | LOCK_EX);
}

function main(array $argv): int
{
    [, $reportFile, $jobs, $compiler] = $argv + [null, '', '1', ''];
    $args = array_slice($argv, 4);
    $started = microtime(true);
    try {
        $plan = plan($args);
    } catch (NotSplit) {
        compile_as_asked($compiler, $args);
    }
    $before = snapshot($plan['output']);
    $work = sys_get_temp_dir() . '/kiln-units-' . bin2hex(random_bytes(8));
    Running::$work = $work;
    Running::stopOnSignals();
    $failure = @mkdir($work, 0700) ? compile_apart($plan, $compiler, max(1, (int) $jobs), $work) : ['why' => "could not make $work"];
    remove_tree($work);
    Running::$work = null;
    if ($failure === null) {
        report($reportFile, ['split' => true, 'package' => $plan['package'], 'units' => count($plan['units']),
            'seconds' => round(microtime(true) - $started, 2)]);
        return 0;
    }
    // Whatever the attempt wrote goes, so that the compile as asked builds every unit itself.
    foreach (snapshot($plan['output']) as $name => $identity) {
        if (($before[$name] ?? null) !== $identity) {
            @unlink($plan['output'] . '/' . $name);
        }
    }
    report($reportFile, ['split' => false, 'package' => $plan['package']] + $failure);
    compile_as_asked($compiler, $args);
}

exit(main($argv));
