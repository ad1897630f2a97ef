<?php
// The privileged helper: the installation's file operations, run as root through sudo as
//   php kiln-helper.php copy|link FROM TO
// The script runs the same operations in its own process when the user may write the target.

declare(strict_types=1);

namespace Kiln\Install;

require_once __DIR__ . '/install/settings.php';
require_once __DIR__ . '/install/output.php';
require_once __DIR__ . '/install/cleanup.php';
require_once __DIR__ . '/install/files.php';

// First line of a helper run under sudo: seeing it proves the password was accepted.
const HELPER_STARTED = 'kiln-helper: started';
const HELPER_SCRIPT = __FILE__;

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

/** @param list<string> $args the helper's arguments: copy|link FROM TO */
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

if (PHP_SAPI === 'cli' && isset($argv) && realpath((string) ($_SERVER['SCRIPT_FILENAME'] ?? '')) === __FILE__) {
    ini_set('display_errors', 'stderr');
    exit(helper_main(array_slice($argv, 1)));
}
