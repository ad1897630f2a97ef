<?php
// Cleanup of partial work, also on cancel.

declare(strict_types=1);

namespace Kiln\Install;

final class Cleanup
{
    /** @var resource|null the tool running now, which a cancel lets finish its undoing */
    public static $child = null;

    /** @var array<string, true> the run's private folders: its stage and its checks */
    private static array $trees = [];

    /** @var array<int, true> the processes of the builds that run beside each other, by pid */
    public static array $forked = [];

    /** @var array<string, resource> the tools that run beside each other now (the copies, fpcmake) */
    public static array $children = [];

    public static function addTree(string $path): void
    {
        self::$trees[$path] = true;
    }

    public static function forgetTree(string $path): void
    {
        unset(self::$trees[$path]);
    }

    /**
     * Passes the cancel on to the tool that runs now and waits a while for it: the helper
     * then puts back what it had begun, so the verdict comes after the base is whole.
     */
    public static function stopChild(): void
    {
        self::stopForked();
        $children = [self::$child, ...array_values(self::$children)];
        self::$child = null;
        self::$children = [];
        $running = [];
        foreach ($children as $child) {
            $status = is_resource($child) ? proc_get_status($child) : null;
            if ($status !== null && $status['running']) {
                posix_kill($status['pid'], SIGTERM);
                $running[] = $child;
            }
        }
        for ($i = 0; $i < 100 && $running !== []; $i++) {
            $running = array_filter($running, fn ($child) => proc_get_status($child)['running']);
            usleep($running === [] ? 0 : 20000);
        }
    }

    /**
     * Passes the cancel on to the builds that run beside each other: each stops its make
     * and removes what it made itself; their trees and stages are this process's to remove.
     */
    private static function stopForked(): void
    {
        $forked = array_keys(self::$forked);
        self::$forked = [];
        foreach ($forked as $pid) {
            posix_kill($pid, SIGTERM);
        }
        $deadline = microtime(true) + 5;
        foreach ($forked as $pid) {
            while (pcntl_waitpid($pid, $status, WNOHANG) === 0) {
                if (microtime(true) > $deadline) {
                    posix_kill($pid, SIGKILL);
                    pcntl_waitpid($pid, $status);
                    break;
                }
                usleep(20000);
            }
        }
    }

    /** A build's own process starts with nothing of the script's to clean up. */
    public static function forChild(): void
    {
        self::$child = null;
        self::$children = [];
        self::$trees = [];
        self::$forked = [];
    }

    public static function run(): void
    {
        foreach (array_keys(self::$trees) as $path) {
            remove_tree($path);
        }
        self::$trees = [];
    }
}

function install_cancel_handlers(): void
{
    // Without pcntl an abrupt end leaves the stage behind, which the next run removes, and
    // the helper's journal, which its next call resolves: the base is never half-written.
    if (!function_exists('pcntl_async_signals')) {
        return;
    }
    pcntl_async_signals(true);
    $handler = static function (int $signal): void {
        Cleanup::stopChild();
        Cleanup::run();
        say(sprintf(_('Installation failed: %s'), _('cancelled.')));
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
