<?php
// Where "Download sources" gets the compiler's sources: for a base that is Debian's packaged
// Free Pascal (or was set up from it), Debian's source package of exactly that version,
// fetched by apt (which checks the archive's signatures) through a private configuration
// made from the machine's own apt sources, and prepared as Debian's build prepares it; for
// any other base, a clone of the upstream repository.

declare(strict_types=1);

namespace Kiln\Install;

// The source package's compiler tree, and the file Debian's build writes the version into.
const DEBIAN_COMPILER_TREE = 'fpcsrc';
const DEBIAN_VERSION_FILE = 'compiler/version.inc';

/** The Debian package a file belongs to and what it was built from. */
final class DebianOrigin
{
    public function __construct(
        public readonly string $package,
        public readonly string $version,
        public readonly string $sourcePackage,
        public readonly string $sourceVersion,
    ) {
    }

    /** The version without its epoch, as the source package's files are named. */
    public function fileVersion(): string
    {
        return preg_replace('/^[0-9]+:/', '', $this->sourceVersion);
    }
}

/** @return list<string>|null the lines a tool printed, or null when it failed */
function tool_lines(array $argv): ?array
{
    $lines = [];
    $status = run_tool($argv, null, null, ['LC_ALL' => 'C'], function (string $line) use (&$lines): bool {
        $lines[] = rtrim($line);
        return true;
    });
    return $status === 0 ? $lines : null;
}

/** The name of the installed Debian package that owns $file, or null. */
function owning_package(string $file): ?string
{
    $dpkgQuery = find_tool('dpkg-query');
    $real = realpath($file);
    if ($dpkgQuery === null || $real === false) {
        return null;
    }
    $lines = tool_lines([$dpkgQuery, '-S', $real]);
    // "fp-compiler-3.2.2:amd64: /usr/lib/…": one package, not a diversion's note.
    if ($lines === null || count($lines) !== 1 || !preg_match('/^([a-z0-9][a-z0-9+.-]*)(:[a-z0-9-]+)?: /', $lines[0], $m)) {
        return null;
    }
    return $m[1];
}

/** The Debian package of the base compiler $compiler and its source package, or null. */
function debian_origin(string $compiler): ?DebianOrigin
{
    $package = owning_package($compiler);
    $dpkgQuery = find_tool('dpkg-query');
    if ($package === null || $dpkgQuery === null) {
        return null;
    }
    $lines = tool_lines([$dpkgQuery, '-W', '-f', '${Version}\t${source:Package}\t${source:Version}\n', $package]);
    $fields = $lines !== null && count($lines) === 1 ? explode("\t", $lines[0]) : [];
    $versionPattern = '/^[0-9A-Za-z.+~:-]+\z/';
    if (count($fields) !== 3 || !preg_match($versionPattern, $fields[0]) || !preg_match('/^[a-z0-9][a-z0-9+.-]+\z/', $fields[1])
        || !preg_match($versionPattern, $fields[2])) {
        return null;
    }
    return new DebianOrigin($package, $fields[0], $fields[1], $fields[2]);
}

/**
 * The machine's apt sources as deb-src entries: one-line files give one-line entries,
 * deb822 files deb822 stanzas of Types: deb-src, their other fields (Signed-By too) kept.
 * @return array{0: string, 1: array<string, string>} the one-line list and the deb822 files by name
 */
function source_entries(string $etcApt): array
{
    $list = [];
    foreach ([$etcApt . '/sources.list', ...(glob($etcApt . '/sources.list.d/*.list') ?: [])] as $file) {
        foreach (preg_split('/\r?\n/', (string) @file_get_contents($file)) as $line) {
            if (preg_match('/^\s*deb(?:-src)?\s+(.*\S)\s*$/', $line, $m)) {
                $list['deb-src ' . $m[1]] = true;
            }
        }
    }
    $parts = [];
    foreach (glob($etcApt . '/sources.list.d/*.sources') ?: [] as $file) {
        $stanzas = [];
        foreach (preg_split('/\n\s*\n/', str_replace("\r\n", "\n", (string) @file_get_contents($file))) as $stanza) {
            if (!preg_match('/^Types:(.*)$/mi', $stanza, $m) || !in_array('deb', preg_split('/\s+/', trim($m[1])), true)
                || preg_match('/^Enabled:\s*no\s*$/mi', $stanza)) {
                continue;
            }
            $stanzas[] = trim(preg_replace('/^Types:.*$/mi', 'Types: deb-src', $stanza));
        }
        if ($stanzas !== []) {
            $parts[basename($file)] = implode("\n\n", $stanzas) . "\n";
        }
    }
    return [implode("\n", array_keys($list)) . ($list === [] ? '' : "\n"), $parts];
}

/**
 * Fetches Debian's source package $origin, prepares it as Debian's build does, and puts its
 * compiler tree at $directory, which must not exist or be empty. $cache, when not '', keeps
 * apt's lists and the downloaded files between runs (the tests' cache).
 */
function fetch_debian_source(DebianOrigin $origin, string $directory, string $etcApt, string $cache = ''): void
{
    [$aptGet, $dpkgSource] = debian_source_tools();
    [$list, $parts] = source_entries($etcApt);
    if ($list === '' && $parts === []) {
        throw new Failure(sprintf(_('there is no apt source in %s to download Debian\'s source package from'), $etcApt));
    }
    // Beside the directory, so that the tree is moved into place, never copied across file systems.
    $work = dirname($directory) . '/.kiln-source-' . bin2hex(random_bytes(8));
    Cleanup::addTree($work);
    $lock = null;
    try {
        if (!@mkdir($work, 0700)) {
            throw new Failure(sprintf(_('could not create a directory in %s'), dirname($directory)));
        }
        $state = $work . '/apt';
        if ($cache !== '') {
            @mkdir($cache, 0755, true);
            $lock = @fopen($cache . '/lock', 'c');
            if ($lock === false || !flock($lock, LOCK_EX)) {
                throw new Failure(sprintf(_('could not lock the download cache %s'), $cache));
            }
            $state = $cache;
        }
        foreach (['/etc/sources.list.d', '/lists/partial', '/cache/archives/partial', '/downloads'] as $dir) {
            @mkdir($state . $dir, 0755, true);
        }
        // Each run writes the entries anew: the machine's sources may have changed.
        file_put_contents($state . '/etc/sources.list', $list);
        foreach (glob($state . '/etc/sources.list.d/*') ?: [] as $old) {
            @unlink($old);
        }
        foreach ($parts as $name => $text) {
            file_put_contents($state . '/etc/sources.list.d/' . $name, $text);
        }
        $apt = [$aptGet, '-q', '-o', 'Dir::Etc::SourceList=' . $state . '/etc/sources.list',
            '-o', 'Dir::Etc::SourceParts=' . $state . '/etc/sources.list.d', '-o', 'Dir::State::Lists=' . $state . '/lists',
            '-o', 'Dir::Cache=' . $state . '/cache', '-o', 'Acquire::Retries=2'];
        // As root, apt downloads as its own user, which needs to reach the partial folders.
        $aptUser = posix_geteuid() === 0 ? posix_getpwnam('_apt') : false;
        if ($aptUser !== false) {
            @chmod($work, 0711);
            foreach (['/lists/partial', '/cache/archives/partial', '/downloads'] as $dir) {
                @chown($state . $dir, (int) $aptUser['uid']);
            }
        }
        say('  ' . _('Updating the lists of Debian\'s source packages with apt-get.'));
        // A source without deb-src indices only warns; whether the package is found decides.
        if (run_tool([...$apt, 'update']) !== 0) {
            say('  ' . _('apt-get could not update every list; the source package is looked for in those it has.'));
        }
        $wanted = $origin->sourcePackage . '=' . $origin->sourceVersion;
        $downloads = $state . '/downloads';
        if (run_tool([...$apt, 'source', '--download-only', $wanted], $downloads) !== 0) {
            throw new Failure(sprintf(_('apt-get could not download the source package %s from the machine\'s apt sources; is a Debian mirror reachable?'),
                $wanted));
        }
        $dsc = $downloads . '/' . $origin->sourcePackage . '_' . $origin->fileVersion() . '.dsc';
        if (run_tool([$dpkgSource, '-x', $dsc, $work . '/unpacked']) !== 0) {
            throw new Failure(sprintf(_('dpkg-source could not unpack %s'), $dsc));
        }
        $tree = $work . '/unpacked/' . DEBIAN_COMPILER_TREE;
        if (!is_dir($tree . '/compiler')) {
            throw new Failure(sprintf(_('the source package %s has no compiler tree %s'), $wanted, DEBIAN_COMPILER_TREE));
        }
        // As Debian's build does before it compiles: the compiler reports the package's version.
        if (@file_put_contents($tree . '/' . DEBIAN_VERSION_FILE, "'" . $origin->sourceVersion . "'\n") === false) {
            throw new Failure(sprintf(_('could not write %s'), $tree . '/' . DEBIAN_VERSION_FILE));
        }
        if (is_dir($directory) && !is_link($directory)) {
            @rmdir($directory);
        }
        if (file_exists($directory) || !@rename($tree, $directory)) {
            throw new Failure(sprintf(_('could not move the compiler tree into %s'), $directory));
        }
    } finally {
        if ($lock !== null) {
            fclose($lock);
        }
        remove_tree($work);
        Cleanup::forgetTree($work);
    }
}

/**
 * The verdict on sources of another version than the base's compiler, or null when they
 * agree or either cannot tell; $refused when the job ends on it before it builds.
 */
function version_mismatch(string $directory, string $compiler, string $base, bool $refused = false): ?string
{
    $tree = source_version($directory);
    $compilerVersion = is_file($compiler) ? compiler_version($compiler) : '';
    if ($tree === null || $compilerVersion === '' || $tree === $compilerVersion) {
        return null;
    }
    return sprintf($refused
        ? _('the sources in %1$s are of Free Pascal %2$s, but the base installation %3$s has Free Pascal %4$s (%5$s -iV); a cross compiler for this base must be built from the sources of %4$s; nothing was built')
        : _('the sources in %1$s are of Free Pascal %2$s, but the base installation %3$s has Free Pascal %4$s (%5$s -iV); a cross compiler for this base must be built from the sources of %4$s'),
        $directory, $tree, $base, $compilerVersion, $compiler);
}

/** `install.php --debian_source VERSION DIRECTORY`: the tests' fetch, with this same code. */
function debian_source_main(array $args): int
{
    try {
        if (count($args) !== 2 || !preg_match('/^[0-9A-Za-z.+~:-]+\z/', $args[0]) || $args[1] === '' || $args[1][0] !== '/') {
            throw new Failure(_('usage: install.php --debian_source VERSION /ABSOLUTE/DIRECTORY'));
        }
        $settings = Settings::fromEnvironment();
        fetch_debian_source(new DebianOrigin('fpc', $args[0], 'fpc', $args[0]), rtrim($args[1], '/'),
            $settings->path('/etc/apt'), $settings->sourceCache);
        say(sprintf(_('Fetched Debian\'s source package fpc=%s into %s.'), $args[0], $args[1]));
        return 0;
    } catch (Failure $failure) {
        Cleanup::run();
        say(sprintf(_('Fetching failed: %s'), verdict_reason($failure->getMessage())));
        return 1;
    }
}

/** @return array{0: string, 1: string} apt-get, which fetches Debian's source package, and dpkg-source, which unpacks it */
function debian_source_tools(): array
{
    return [
        find_tool('apt-get') ?? throw new Failure(_('apt-get is needed to download Debian\'s source package but was not found')),
        find_tool('dpkg-source')
            ?? throw new Failure(_('dpkg-source is needed to unpack Debian\'s source package but was not found; install the Debian package dpkg-dev')),
    ];
}
