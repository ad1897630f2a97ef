<?php
// Runs resources/install/build_units.php against a fake compiler that, like the real one,
// compiles the units a main file uses one after another in one process, finds a unit as
// its compiled unit or its source on the unit path, and writes into a unit what the process
// had loaded before it. A split build unit must leave the very files the one process does.
// Usage: php build_units_test.php path/to/build_units.php

declare(strict_types=1);

if ($argc < 2) {
    fwrite(STDERR, "usage: php build_units_test.php build_units.php\n");
    exit(2);
}
$HELPER = realpath($argv[1]);

const FAKE_COMPILER = <<<'PHP'
<?php
// Options, then the main file. Writes <unit>.ppu ("unit NAME; mode M; objpas STATE; uses ...")
// and <unit>.o into -FU; logs each call to FAKE_CALLS.
$args = array_slice($argv, 1);
file_put_contents(getenv('FAKE_CALLS'), json_encode($args) . "\n", FILE_APPEND | LOCK_EX);
if ($args === ['-iV']) {
    echo "3.2.2\n";
    exit(0);
}
$main = array_pop($args);
$out = null;
$path = [dirname($main)];
foreach ($args as $a) {
    if (str_starts_with($a, '-FU')) { $out = substr($a, 3); }
    if (str_starts_with($a, '-Fu')) { $path[] = substr($a, 3); }
}
$loaded = [];
// A mode on the command line: the main module loads objpas before anything else.
$commandMode = array_filter($args, fn ($a) => str_starts_with($a, '-S') && str_contains($a, '2')) !== [] ? 'objfpc' : null;
$objpas = $commandMode !== null;
$failIn = getenv('FAKE_FAIL_APART') ?: '';
function find_unit(string $name, array $path, ?string $out): array {
    // A compiled unit in the output folder or on the unit path, else a source on the unit path.
    foreach ([$out, ...$path] as $dir) {
        if ($dir !== null && is_file("$dir/$name.ppu")) { return ['ppu', "$dir/$name.ppu"]; }
    }
    foreach ($path as $dir) {
        if (is_file("$dir/$name.pp")) { return ['source', "$dir/$name.pp"]; }
    }
    return ['none', ''];
}
function compile(string $file, bool $isMain): void {
    global $loaded, $objpas, $path, $out, $failIn, $main;
    $text = file_get_contents($file);
    preg_match('/unit (\w+);/', $text, $m);
    $name = strtolower($m[1]);
    $loaded[$name] = true;
    echo "(3104) Compiling $file\n";
    if (getenv('FAKE_SLOW') !== false && !str_contains($main, 'BuildUnit_')) {
        sleep(20);
    }
    if ($name === $failIn && !str_contains($main, 'BuildUnit_')) {
        echo "$file(1,1) Fatal: made to fail\n";
        exit(1);
    }
    global $commandMode;
    $mode = preg_match('/\{\$mode (\w+)\}/i', $text, $mm) ? strtolower($mm[1]) : ($commandMode ?? 'fpc');
    $state = $mode === 'objfpc' ? ($objpas ? 'loaded' : 'fresh') : '-';
    if ($mode === 'objfpc') { $objpas = true; }
    preg_match_all('/\buses\s+([\w,\s]+);|\{\$fake_uses (\w+)\}/', preg_replace('~//.*|\{ [^}]*\}|\{\$ifdef never\}.*?\{\$endif\}~s', '', $text), $uses, PREG_SET_ORDER);
    $names = [];
    foreach ($uses as $u) {
        foreach (explode(',', ($u[1] ?? '') !== '' ? $u[1] : $u[2]) as $used) { $names[] = strtolower(trim($used)); }
    }
    foreach ($names as $used) {
        if (isset($loaded[$used])) { continue; }
        [$kind, $where] = find_unit($used, $path, $out);
        if ($kind === 'none') { echo "$file(1,1) Fatal: Can't find unit $used\n"; exit(1); }
        $loaded[$used] = true;
        if ($kind === 'ppu') {
            if (str_contains(file_get_contents($where), 'objpas')) { $objpas = true; }
        } else {
            compile($where, false);
        }
    }
    // fpmake removes the build unit's own outputs after the compile.
    if (!str_starts_with($name, 'buildunit_')) {
        file_put_contents("$out/$name.ppu", "unit $name; mode $mode; objpas $state; uses " . implode(',', $names) . "\n");
        file_put_contents("$out/$name.o", "object of $name\n");
    }
}
compile($main, true);
PHP;

function remove_all(string $path): void
{
    if (is_dir($path) && !is_link($path)) {
        foreach (array_diff(scandir($path), ['.', '..']) as $name) {
            remove_all("$path/$name");
        }
        rmdir($path);
    } elseif (file_exists($path) || is_link($path)) {
        unlink($path);
    }
}

/** @return array<string, string> the unit output folder's files and their contents */
function outputs(string $dir): array
{
    $files = [];
    foreach (array_diff(scandir($dir), ['.', '..']) as $name) {
        $files[$name] = file_get_contents("$dir/$name");
    }
    ksort($files);
    return $files;
}

$root = sys_get_temp_dir() . '/kiln-build-units-test-' . getmypid();
remove_all($root);
mkdir($root, 0700);
$compiler = "$root/fake-ppc";
file_put_contents($compiler, "#!" . PHP_BINARY . "\n" . FAKE_COMPILER);
chmod($compiler, 0700);
// The RTL's objpas, and a unit of another package that loads it.
mkdir("$root/rtl");
file_put_contents("$root/rtl/objpas.ppu", "unit objpas\n");
file_put_contents("$root/rtl/system.ppu", "unit system\n");
mkdir("$root/other");
file_put_contents("$root/other/classes.ppu", "unit classes; uses objpas\n");

// The package of the rows: a and b in mode objfpc, c in none, d of both; b uses a, d uses b
// and c, and one that only another package's unit loads objpas before.
$package = [
    'a' => "{\$mode objfpc}\nunit a;\ninterface\nuses system;\nimplementation\nend.\n",
    'b' => "{\$mode objfpc}{\$H+}\nunit b;\n// uses z;\ninterface\nuses system, a;\nimplementation\n{ uses zz; }\nend.\n",
    'c' => "unit c;\ninterface\nuses system;\n{\$ifdef never}uses q;{\$endif}\nimplementation\nend.\n",
    'd' => "{\$mode objfpc}\nunit d;\ninterface\nuses b;\n{\$i d.inc}\nend.\n",
    'd.inc' => "implementation\nuses c;\n",
];
$order = ['a', 'b', 'c', 'd'];
// Four more that use none of the others, and every source the size of a large unit: enough
// work beside each other for compiling apart to be worth it.
foreach (['e', 'f', 'g', 'h'] as $name) {
    $package[$name] = "{\$mode objfpc}\nunit $name;\ninterface\nimplementation\nend.\n";
    $order[] = $name;
}
$package = array_map(fn (string $text) => $text . '{ ' . str_repeat('padding ', 60000) . "}\n", $package);

$failures = 0;
$cases = 0;
/**
 * Compiles the package's build unit once as fpmake does and once through the stand-in, and
 * compares. $change alters the sources; $expectApart: the stand-in compiles the units apart
 * (true), tries and goes back to one process (a unit's name), or passes the call on (false).
 */
$run = function (string $what, array $sources, array $order, array $extraArgs, bool|string $expectApart, array $env = [])
    use ($root, $compiler, $HELPER, &$failures, &$cases): void {
    $cases++;
    $problems = [];
    $results = [];
    foreach (['asked', 'apart'] as $side) {
        $dir = "$root/$side";
        remove_all($dir);
        mkdir("$dir/pkg/src", 0700, true);
        mkdir("$dir/pkg/units", 0700);
        foreach ($sources as $name => $text) {
            file_put_contents("$dir/pkg/src/" . (str_contains($name, '.') ? $name : "$name.pp"), $text);
        }
        file_put_contents("$dir/pkg/BuildUnit_pkg.pp", "unit BuildUnit_pkg;\ninterface\nuses\n" . implode("\n,", $order) . "\n;\nimplementation\nend.\n");
        $args = ['-FUpkg/units', "-Fu$root/rtl", "-Fu$root/other", '-Fupkg/src', ...$extraArgs, 'pkg/BuildUnit_pkg.pp'];
        $calls = "$dir/calls";
        $report = "$dir/report";
        $argv = $side === 'asked' ? [$compiler, ...$args] : [PHP_BINARY, $HELPER, $report, '4', $compiler, ...$args];
        $process = proc_open($argv, [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['redirect', 1]], $pipes, $dir,
            ['FAKE_CALLS' => $calls, 'PATH' => getenv('PATH')] + $env);
        $output = stream_get_contents($pipes[1]);
        fclose($pipes[1]);
        $status = proc_close($process);
        $results[$side] = ['status' => $status, 'output' => $output, 'units' => outputs("$dir/pkg/units"),
            'calls' => array_map(fn ($l) => json_decode($l, true), file($calls, FILE_IGNORE_NEW_LINES) ?: []),
            'report' => is_file($report) ? array_map(fn ($l) => json_decode($l, true), file($report, FILE_IGNORE_NEW_LINES)) : [], 'args' => $args];
    }
    ['asked' => $asked, 'apart' => $apart] = $results;
    if ($asked['status'] !== 0) {
        $problems[] = "the fixture does not compile as asked:\n" . $asked['output'];
    }
    if ($apart['status'] !== $asked['status']) {
        $problems[] = "status {$apart['status']} against {$asked['status']}:\n" . $apart['output'];
    }
    if ($apart['units'] !== $asked['units']) {
        $problems[] = 'other outputs: ' . json_encode($apart['units']) . ' against ' . json_encode($asked['units']);
    }
    $unitCalls = array_values(array_filter($apart['calls'], fn ($c) => !str_contains(end($c), 'BuildUnit_')));
    $askedCalls = array_values(array_filter($apart['calls'], fn ($c) => str_contains(end($c), 'BuildUnit_')));
    if ($expectApart === true) {
        if (count($unitCalls) !== count($order) || $askedCalls !== []) {
            $problems[] = 'not one compile per unit: ' . json_encode($apart['calls']);
        }
        if (($apart['report'][0]['split'] ?? null) !== true || ($apart['report'][0]['units'] ?? null) !== count($order)) {
            $problems[] = 'the report does not say the units were compiled apart: ' . json_encode($apart['report']);
        }
        // The log names each unit's own source, never the folder it was compiled from.
        foreach ($order as $name) {
            if (!str_contains($apart['output'], "Compiling pkg/src/$name.pp\n")) {
                $problems[] = "the output does not name pkg/src/$name.pp:\n" . $apart['output'];
            }
        }
        if (str_contains($apart['output'], 'kiln_bu_') || str_contains($apart['output'], 'kiln-units-')) {
            $problems[] = "the output shows the stand-in's own files:\n" . $apart['output'];
        }
    } else {
        // The call reaches the compiler as it came, and only that call builds the units.
        if (end($apart['calls']) !== $apart['args'] || ($expectApart === false && count($apart['calls']) !== 1)) {
            $problems[] = 'the call did not go to the compiler as it came: ' . json_encode($apart['calls']);
        }
        $compiledByAsked = substr_count(explode('BuildUnit_pkg.pp', $apart['output'])[1] ?? $apart['output'], 'Compiling pkg/src/');
        if (is_string($expectApart)) {
            if (($apart['report'][0]['unit'] ?? null) !== $expectApart) {
                $problems[] = "the report does not name $expectApart: " . json_encode($apart['report']);
            }
            if ($compiledByAsked !== count($order)) {
                $problems[] = "the units the attempt built were left for the compile as asked:\n" . $apart['output'];
            }
        }
    }
    if (($left = glob("$root/tmp/*")) !== []) {
        $problems[] = 'a work folder was left: ' . implode(' ', $left);
        array_map('remove_all', $left);
    }
    if ($problems === []) {
        echo "ok - $what\n";
    } else {
        $failures++;
        echo "not ok - $what\n  " . str_replace("\n", "\n  ", implode("\n", $problems)) . "\n";
    }
};

$tmp = "$root/tmp";
mkdir($tmp);
$withTmp = ['TMPDIR' => $tmp];

$run('units compiled apart leave the files of one process', $package, $order, [], true, $withTmp);
$run('a mode set where the compiler is this one', array_replace($package, ['c' => "{\$ifdef fpc}{\$mode objfpc}{\$else}{\$mode delphi}{\$endif}\nunit c;\ninterface\nimplementation\nend.\n"]),
    $order, [], true, $withTmp);
// b compiles a in its midst, so a is started after b, and finds objpas loaded.
$run('a unit named before one it uses', $package, ['b', 'a', 'c', 'd', 'e', 'f', 'g', 'h'], [], true, $withTmp);
// Every unit, the first too, finds objpas loaded by the main module.
$run('a mode given by -S2', $package, ['c', 'a', 'b', 'd', 'e', 'f', 'g', 'h'], ['-S2h'], true, $withTmp);
$rows = [
    // [what, sources, order, extra arguments, expected: false passes on, a unit's name goes back after trying]
    ['small units that use each other in a chain', array_map(fn (string $t) => substr($t, 0, strpos($t, '{ padding')), $package), $order, [], false],
    ['a use under a condition of a unit named after it', array_replace($package, ['b' => "{\$mode objfpc}\nunit b;\ninterface\n{\$ifdef unix}uses a;{\$endif}\nimplementation\nend.\n"]),
        ['b', 'a', 'c', 'd', 'e', 'f', 'g', 'h'], [], false],
    // A specialization's name depends on what the process compiled before it.
    ['a unit that specializes a generic', array_replace($package, ['e' => "{\$mode objfpc}\nunit e;\ninterface\ntype TInts = specialize TList<Integer>;\nimplementation\nend.\n"]),
        $order, [], false],
    ['a unit in mode delphi', array_replace($package, ['e' => "{\$mode delphi}\nunit e;\ninterface\nimplementation\nend.\n"]), $order, [], false],
    ['two units that use each other', array_replace($package, ['a' => "{\$mode objfpc}\nunit a;\ninterface\nimplementation\nuses b;\nend.\n"]), $order, [], false],
    ['a mode set under a condition', array_replace($package, ['c' => "{\$ifdef unix}{\$mode objfpc}{\$endif}\nunit c;\ninterface\nimplementation\nend.\n"]), $order, [], false],
    ['an include file that is not there', array_replace($package, ['d.inc' => null]), $order, [], false],
    ['a unit of mode objfpc that only another package could have loaded objpas before', $package,
        ['c', 'a', 'b', 'd', 'e', 'f', 'g', 'h'], [], false],
    ['a mode given on the command line', $package, $order, ['-Mobjfpc'], false],
    // c waits for b, which waits for a: a's compile cannot find c built, nor its source.
    ['a use the scan cannot see, of a unit named after it', array_replace($package, ['a' => "{\$mode objfpc}\nunit a;\n{\$fake_uses c}\ninterface\nimplementation\nend.\n",
        'c' => "unit c;\ninterface\nuses b;\nimplementation\nend.\n"]), $order, [], 'a'],
    ['a unit that fails apart', $package, $order, [], 'c', ['FAKE_FAIL_APART' => 'c']],
];
foreach ($rows as $row) {
    [$what, $sources, $rowOrder, $extra, $expected, $env] = $row + [5 => []];
    $run($what, array_filter($sources, fn ($t) => $t !== null), $rowOrder, $extra, $expected, $env + $withTmp);
}

// A cancel: the compiles stop at once, and the folder they ran from goes with them.
$cases++;
$dir = "$root/cancel";
mkdir("$dir/pkg/src", 0700, true);
mkdir("$dir/pkg/units", 0700);
foreach ($package as $name => $text) {
    file_put_contents("$dir/pkg/src/" . (str_contains($name, '.') ? $name : "$name.pp"), $text);
}
file_put_contents("$dir/pkg/BuildUnit_pkg.pp", "unit BuildUnit_pkg;\ninterface\nuses\n" . implode("\n,", $order) . "\n;\nimplementation\nend.\n");
$process = proc_open([PHP_BINARY, $HELPER, "$dir/report", '4', $compiler, '-FUpkg/units', "-Fu$root/rtl", '-Fupkg/src', 'pkg/BuildUnit_pkg.pp'],
    [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes, $dir,
    ['FAKE_CALLS' => "$dir/calls", 'FAKE_SLOW' => '1', 'TMPDIR' => $tmp, 'PATH' => getenv('PATH')]);
$deadline = microtime(true) + 10;
while (count(@file("$dir/calls") ?: []) < 4 && microtime(true) < $deadline) {
    usleep(20000);
}
$signalled = microtime(true);
proc_terminate($process, SIGTERM);
$status = proc_close($process);
$problems = [];
if (microtime(true) - $signalled > 10) {
    $problems[] = 'it went on after the signal';
}
if (($left = glob("$tmp/*")) !== []) {
    $problems[] = 'a work folder was left: ' . implode(' ', $left);
}
usleep(200000);
$compilers = [];
foreach (glob('/proc/[0-9]*/cmdline') as $cmdline) {
    if (str_contains((string) @file_get_contents($cmdline), "$tmp/kiln-units-")) {
        $compilers[] = (int) basename(dirname($cmdline));
    }
}
if ($compilers !== []) {
    $problems[] = 'compiles outlived it: ' . implode(' ', $compilers);
    array_map(fn (int $pid) => posix_kill($pid, SIGKILL), $compilers);
}
if ($problems === []) {
    echo "ok - a cancel stops the compiles and removes their folder\n";
} else {
    $failures++;
    echo "not ok - a cancel stops the compiles and removes their folder\n  " . implode("\n  ", $problems) . "\n";
}

if (getenv('KILN_KEEP_FIXTURE') === false) {
    remove_all($root);
}
echo "$cases cases, $failures failed\n";
exit($failures === 0 ? 0 : 1);
