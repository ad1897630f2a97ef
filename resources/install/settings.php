<?php
// Where the installation goes, and the test-only settings that relocate it.

declare(strict_types=1);

namespace Kiln\Install;

const SOURCE_REPOSITORY = 'https://gitlab.com/freepascal.org/fpc/source.git';

const BASE_PREFIX = '/usr/local/lib/fpc/';
const LINK_DIRECTORY = '/usr/local/bin';
const SUDO_PATH = '/usr/bin/sudo';
// The compilers that can be installed, by installed name: their CPU.
const COMPILER_TARGETS = ['ppcppc' => 'powerpc'];

// Relocates /usr/local and /usr/bin/sudo under a scratch root, for tests only.
const ROOT_VARIABLE = 'KILN_INSTALL_ROOT';
// Honoured only together with ROOT_VARIABLE: treat every target as not writable, so the
// sudo path can be exercised by a test that runs as root. (The helper reads its own test
// settings, and refuses them where root works for another user.)
const UNPRIVILEGED_VARIABLE = 'KILN_INSTALL_AS_UNPRIVILEGED';
// Honoured only together with ROOT_VARIABLE: where -download clones from.
const REPOSITORY_VARIABLE = 'KILN_INSTALL_SOURCE_REPOSITORY';
// For tests: a folder where the download of Debian's source package keeps apt's lists and
// the package's files between runs. Only the script reads it, never the helper.
const SOURCE_CACHE_VARIABLE = 'KILN_INSTALL_SOURCE_CACHE';

final class Settings
{
    public string $root = '';
    public bool $forceUnprivileged = false;
    public string $repository = SOURCE_REPOSITORY;
    public string $sourceCache = '';

    public static function fromEnvironment(): self
    {
        $settings = new self();
        $cache = getenv(SOURCE_CACHE_VARIABLE);
        if (is_string($cache) && str_starts_with($cache, '/')) {
            $settings->sourceCache = rtrim($cache, '/');
        }
        $root = getenv(ROOT_VARIABLE);
        if ($root === false || $root === '') {
            return $settings;
        }
        if ($root[0] !== '/') {
            throw new Failure(sprintf(_('%s must be an absolute path'), ROOT_VARIABLE));
        }
        $settings->root = rtrim($root, '/');
        $settings->forceUnprivileged = getenv(UNPRIVILEGED_VARIABLE) === '1';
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

/** A version that names one directory below the prefix; `\z`, as `$` would let a final line feed pass. */
function is_version_name(string $version): bool
{
    return preg_match('/^[A-Za-z0-9][A-Za-z0-9._+-]*\z/', $version) === 1;
}

