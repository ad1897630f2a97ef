<?php
// Running tools.

declare(strict_types=1);

namespace Kiln\Install;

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
        throw new Failure(_('cancelled'));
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
        throw new Failure(sprintf(_('could not start %s'), basename($argv[0])));
    }
    Cleanup::$child = $process;
    if ($input !== null) {
        // sudo reads the password before it starts anything, so this cannot block for long.
        @fwrite($pipes[0], $input);
        fclose($pipes[0]);
    }
    $pending = '';
    // A blocking read is restarted after a signal without PHP's handlers getting a turn: a
    // cancel would wait for the tool's next line. Waiting in select gives them one.
    stream_set_blocking($pipes[1], false);
    for (;;) {
        $read = [$pipes[1]];
        $none = null;
        if (@stream_select($read, $none, $none, 0, 200000) === 0) {
            continue;
        }
        $chunk = fread($pipes[1], 65536);
        if ($chunk === false || ($chunk === '' && feof($pipes[1]))) {
            break;
        }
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
    Cleanup::$child = null;
    return proc_close($process);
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


function host_os(): string
{
    return PHP_OS_FAMILY === 'Darwin' ? 'darwin' : strtolower(PHP_OS);
}
