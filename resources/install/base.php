<?php
// A base installation set up from a packaged Free Pascal of the same version: Debian's
// multiarch /usr/lib/<triplet>/fpc/<version>, or upstream's /usr/lib/fpc/<version>. The
// base gets links to the packaged compiler, its messages and its units, and /usr/local/bin
// a link to the packaged driver when it has no fpc of its own: nothing of the package is
// copied or changed, so the package manager stays the owner of every file, and the base
// works again as soon as the package is back after a removal.

declare(strict_types=1);

namespace Kiln\Install;

// Where packaged installations live: Debian's multiarch layout, then upstream's.
const PACKAGED_MULTIARCH_LAYOUT = '/usr/lib/%s/fpc/%s';
const PACKAGED_UPSTREAM_LAYOUT = '/usr/lib/fpc/%s';
// Debian's multiarch triplets by the compiler's processor name, where dpkg-architecture is missing.
const MULTIARCH_TRIPLETS = ['x86_64' => 'x86_64-linux-gnu', 'i386' => 'i386-linux-gnu', 'aarch64' => 'aarch64-linux-gnu',
    'arm' => 'arm-linux-gnueabihf', 'powerpc64' => 'powerpc64le-linux-gnu'];

/** A packaged Free Pascal installation that a base can be set up from. */
final class PackagedFpc
{
    /**
     * @param string $directory its library folder
     * @param string $compiler the host compiler's name in it
     * @param list<string> $units its unit folders, relative to it (units/<cpu>-<os>)
     * @param string|null $driver the packaged fpc driver of the same version
     * @param string|null $package the Debian package that owns the compiler
     */
    public function __construct(
        public readonly string $version,
        public readonly string $directory,
        public readonly string $compiler,
        public readonly array $units,
        public readonly ?string $driver,
        public readonly ?string $package,
    ) {
    }

    public function title(): string
    {
        // Translators: these follow "from" ("set up the base from …").
        return $this->package !== null ? sprintf(_('Debian\'s Free Pascal %s'), $this->version)
            : sprintf(_('the Free Pascal %s in %s'), $this->version, $this->directory);
    }

    public function compilerPath(): string
    {
        return $this->directory . '/' . $this->compiler;
    }
}

/** Debian's multiarch triplet of this machine, or null where it cannot be told. */
function multiarch_triplet(): ?string
{
    $tool = find_tool('dpkg-architecture');
    $lines = $tool === null ? null : tool_lines([$tool, '-qDEB_HOST_MULTIARCH']);
    if ($lines !== null && count($lines) === 1 && preg_match('/^[a-z0-9_]+-[a-z0-9_]+-[a-z0-9_]+\z/', $lines[0])) {
        return $lines[0];
    }
    // As the packaged compiler names its own processor.
    $fpc = find_tool('fpc');
    $lines = $fpc === null ? null : tool_lines([$fpc, '-iTP']);
    return $lines !== null && count($lines) === 1 ? MULTIARCH_TRIPLETS[$lines[0]] ?? null : null;
}

/** The folders where a packaged Free Pascal of $version would be, in order of preference. */
function packaged_candidates(Settings $settings, string $version): array
{
    $triplet = multiarch_triplet();
    return array_values(array_filter([
        $triplet === null ? null : $settings->path(sprintf(PACKAGED_MULTIARCH_LAYOUT, $triplet, $version)),
        $settings->path(sprintf(PACKAGED_UPSTREAM_LAYOUT, $version)),
    ]));
}

/** The packaged installation of $version with a host compiler, or null. */
function find_packaged_fpc(Settings $settings, string $version, ?array &$lookedIn = null): ?PackagedFpc
{
    $lookedIn = packaged_candidates($settings, $version);
    $host = NATIVE_COMPILERS[strtolower(php_uname('m'))] ?? null;
    foreach ($lookedIn as $dir) {
        $compiler = $dir . '/' . $host;
        if ($host === null || is_link($dir) || !is_file($compiler) || !is_executable($compiler) || !is_dir($dir . '/msg')) {
            continue;
        }
        $units = [];
        foreach (glob($dir . '/units/*', GLOB_ONLYDIR) ?: [] as $unitDir) {
            if (preg_match('/^[a-z0-9_]+-[a-z0-9_]+\z/', basename($unitDir))) {
                $units[] = 'units/' . basename($unitDir);
            }
        }
        if ($units === []) {
            continue;
        }
        $upstream = $dir === $settings->path(sprintf(PACKAGED_UPSTREAM_LAYOUT, $version));
        $driver = $upstream ? $settings->path('/usr/bin/fpc')
            : $settings->path('/usr/bin/' . basename(dirname($dir, 2)) . '-fpc-' . $version);
        $driverOk = is_file($driver) && !is_link($driver) && is_executable($driver);
        return new PackagedFpc($version, $dir, $host, $units, $driverOk ? $driver : null, owning_package($compiler));
    }
    return null;
}

/** Whether a base is there: its folder with anything in it but Kiln's own records. */
function base_is_there(string $base): bool
{
    return is_dir($base) && array_diff(scandir($base) ?: [], ['.', '..', \Kiln\Helper\STATE_DIRECTORY]) !== [];
}

/**
 * Why a base Kiln set up no longer works, or null: the packaged files its links lead to are
 * gone, as a removal of the package leaves them.
 */
function stale_base_reason(string $base): ?string
{
    $setUp = \Kiln\Helper\read_manifest($base)[\Kiln\Helper\SET_UP_NAME] ?? null;
    if (!is_array($setUp)) {
        return null;
    }
    foreach ($setUp['entries'] ?? [] as $entry) {
        $from = (string) ($entry['from'] ?? '');
        if (($entry['kind'] ?? '') === 'link' && $from !== '' && !file_exists($from)) {
            return sprintf(_('the base installation %s was set up by Kiln from the packaged Free Pascal in %s, which is no longer installed (%s is missing); install the package again (Debian: apt install fpc), or remove the base with the option to remove the cross compiler'),
                $base, dirname($from), $from);
        }
    }
    return null;
}

/**
 * Setting up one base from a packaged installation: the step's links, checked before any
 * build and landed with the job's first installation into the base, in its transaction.
 */
final class BaseSetUp
{
    public function __construct(
        public readonly string $base,
        public readonly PackagedFpc $packaged,
        private readonly string $driverLink,
    ) {
    }

    public function title(): string
    {
        return sprintf(_('Set up the base installation %s from %s'), $this->base, $this->packaged->title());
    }

    public function compilerPath(): string
    {
        return $this->base . '/' . $this->packaged->compiler;
    }

    /** Whether /usr/local/bin gets the driver's link: only where it has no fpc. */
    public function linksDriver(): bool
    {
        return $this->packaged->driver !== null && !file_exists($this->driverLink) && !is_link($this->driverLink);
    }

    /** @return list<array{0: string, 1: string, 2: string}> the links, as the helper's entries */
    public function entries(): array
    {
        $p = $this->packaged;
        $entries = [['link', $p->compilerPath(), $this->compilerPath()], ['link', $p->directory . '/msg', $this->base . '/msg']];
        foreach ($p->units as $units) {
            $entries[] = ['link', $p->directory . '/' . $units, $this->base . '/' . $units];
        }
        if ($this->linksDriver()) {
            $entries[] = ['link', (string) $p->driver, $this->driverLink];
        }
        return $entries;
    }

    /**
     * @param list<array{0: string, 1: string, 2: string}> $entries the links, as entries() gave them
     * @return list<string> the helper's arguments
     */
    public function helperArguments(array $entries): array
    {
        $args = ['setup', $this->base, $this->packaged->directory];
        foreach ($entries as $entry) {
            array_push($args, ...$entry);
        }
        return $args;
    }

    /**
     * Refuses what the helper's confinement would refuse of the setup, with the helper's own
     * code, before anything is built. $privileged: the helper will work as root for this
     * user, who then may have nothing linked that anyone but root can change.
     */
    public function check(Settings $settings, bool $privileged): void
    {
        $c = new \Kiln\Helper\Context();
        $c->root = $settings->root;
        // The helper refuses a test root when root works for another user.
        if ($privileged && $settings->root === '' && posix_geteuid() !== 0) {
            $c->uid = posix_geteuid();
        }
        try {
            \Kiln\Helper\check_set_up($c, $this->base, $this->packaged->directory, $this->entries());
        } catch (\Kiln\Helper\Failure $failure) {
            throw new Failure($failure->getMessage());
        }
    }
}
