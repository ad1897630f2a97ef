<?php
// The installation's changes to a base installation, as one transaction each:
//   php kiln-helper.php probe BASE
//   php kiln-helper.php land BASE NAME [--replace-existing] KIND FROM TO [KIND FROM TO ...]
//   php kiln-helper.php uninstall BASE NAME
//   php kiln-helper.php setup BASE PACKAGED link FROM TO [link FROM TO ...]
//       [land NAME [--replace-existing] KIND FROM TO [KIND FROM TO ...]]
// KIND is tree (a folder copied whole), file, or link (FROM is the link's text). setup makes
// BASE, which need not exist yet, of links to the files of a packaged compiler installation
// PACKAGED of the same version (base.php says which), as the installation SET_UP_NAME; what
// follows "land" lands in the same transaction as the installation NAME, held in as land's
// entries are, so that a failure leaves neither the base nor the installation. The script
// runs it as the user when the user may write the base, and through sudo as root when not;
// it is the only code that ever runs as root, so it includes nothing and trusts nothing
// from its caller: not its environment, not the paths it is given, not the files it reads.
//
// Everything new is written beside its final place under a hidden name, synced, and then
// renamed into place while a journal in the base records the transaction. Whatever stops
// the helper, its next call on that base completes a committed transaction or puts the
// previous state back before it does anything else.

declare(strict_types=1);

namespace Kiln\Helper;

const STARTED = 'kiln-helper: started';

const BASE_PREFIX = '/usr/local/lib/fpc/';
const LINK_DIRECTORY = '/usr/local/bin';
// The compilers a base may receive and /usr/local/bin may link to.
const COMPILER_NAMES = ['ppcppc', 'ppca64', 'ppcarm', 'ppc386', 'ppcppc64', 'ppc68k'];
// The configuration every base's compilers read first, beside the bases.
const SHARED_CONFIGURATION = 'etc/fpc.cfg';
// The binutils the compilers look for beside themselves.
const BINUTILS = ['as', 'ld', 'ld.bfd', 'ar', 'objcopy', 'strip'];
// A base set up from a packaged compiler: the installation's name in the manifest, the host
// compilers it may link to, and the driver's link beside the compilers' links.
const SET_UP_NAME = 'base';
const HOST_COMPILER_NAMES = ['ppcx64', 'ppc386', 'ppca64', 'ppcppc64', 'ppcarm', 'ppcrv64'];
const DRIVER_NAME = 'fpc';

// Kept in the base: the lock, the journal of a transaction under way, what each
// installation put there, and what it replaced at the user's request.
const STATE_DIRECTORY = '.kiln';
const LOCK_FILE = 'lock';
const JOB_LOCK_FILE = 'job.lock';
const JOURNAL_FILE = 'journal.json';
const MANIFEST_FILE = 'manifest.json';
const UNDO_DIRECTORY = 'undo';
const NEW_PREFIX = '.kiln-new-';
const OLD_PREFIX = '.kiln-old-';
// What a rollback removes after the base is whole, at the base's top.
const TRASH_PREFIX = OLD_PREFIX . 'trash-';

// Test settings, honoured only when the helper does not run as root for another user.
const ROOT_VARIABLE = 'KILN_INSTALL_ROOT';
const COPY_DELAY_VARIABLE = 'KILN_INSTALL_COPY_DELAY_MS';
const STOP_VARIABLE = 'KILN_HELPER_STOP_AT';
const PAUSE_VARIABLE = 'KILN_HELPER_PAUSE_AT';
const PAUSED = 'kiln-helper: paused at ';

const COPY_CHUNK = 1 << 20;
// Room left on the base's file system beyond what the transaction writes.
const FREE_SPACE_MARGIN = 64 << 20;

final class Failure extends \RuntimeException
{
}

/** One line, its controls escaped, so no path can forge a line or steer a terminal. */
function say(string $line): void
{
    fwrite(STDOUT, escape_line($line) . "\n");
    fflush(STDOUT);
}

function escape_line(string $line): string
{
    $line = addcslashes($line, "\0..\10\12..\37\177");
    // C1 controls and the Unicode line and paragraph separators, where the text is UTF-8.
    return (string) preg_replace_callback('/[\x{80}-\x{9F}\x{2028}\x{2029}]/u',
        fn (array $m) => sprintf('\\u%04X', utf8_code_point($m[0])), $line) ?: $line;
}

function utf8_code_point(string $char): int
{
    $b = array_values(unpack('C*', $char));
    return match (count($b)) {
        1 => $b[0],
        2 => (($b[0] & 0x1F) << 6) | ($b[1] & 0x3F),
        3 => (($b[0] & 0x0F) << 12) | (($b[1] & 0x3F) << 6) | ($b[2] & 0x3F),
        default => (($b[0] & 0x07) << 18) | (($b[1] & 0x3F) << 12) | (($b[2] & 0x3F) << 6) | ($b[3] & 0x3F),
    };
}

/** The libc calls PHP lacks: exchanging renames, syncing a file system, fsync of folders. */
final class Sys
{
    private static \FFI|false|null $ffi = false;

    public static function ffi(): ?\FFI
    {
        if (self::$ffi === false) {
            try {
                self::$ffi = \FFI::cdef('int renameat2(int, const char *, int, const char *, unsigned int);
                    int open(const char *, int, int); int close(int); int syncfs(int); int fsync(int);', 'libc.so.6');
            } catch (\Throwable) {
                self::$ffi = null;
            }
        }
        return self::$ffi;
    }

    /** Swaps two existing paths in one step; false where the kernel or PHP cannot. */
    public static function exchange(string $a, string $b): bool
    {
        $ffi = self::ffi();
        return $ffi !== null && $ffi->renameat2(-100, $a, -100, $b, 2) === 0;
    }

    /** fsync of a folder, or syncfs of the file system it is on. */
    public static function sync(string $dir, bool $wholeFileSystem): void
    {
        $ffi = self::ffi();
        if ($ffi === null) {
            return;
        }
        // O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
        $fd = $ffi->open($dir, 0200000 | 0400000 | 02000000, 0);
        if ($fd < 0) {
            return;
        }
        $wholeFileSystem ? $ffi->syncfs($fd) : $ffi->fsync($fd);
        $ffi->close($fd);
    }

    public static function hasSync(): bool
    {
        return self::ffi() !== null;
    }
}

/** Who the helper works for, and the settings of a test run. */
final class Context
{
    /** The relocation root of a test run: '' for the real paths. */
    public string $root = '';
    public int $copyDelayMs = 0;
    public string $stopAt = '';
    public string $pauseAt = '';
    /** The user root works for under sudo; null when the helper runs as that user. */
    public ?int $uid = null;
    public ?int $gid = null;
    public ?string $userName = null;

    public static function fromEnvironment(): self
    {
        $c = new self();
        $sudoUid = getenv('SUDO_UID');
        if (posix_geteuid() === 0 && is_string($sudoUid) && ctype_digit($sudoUid) && (int) $sudoUid !== 0) {
            $c->uid = (int) $sudoUid;
            $user = posix_getpwuid($c->uid);
            if ($user === false) {
                throw new Failure('the user ' . $c->uid . ' who called the helper is unknown');
            }
            $c->gid = (int) $user['gid'];
            $c->userName = (string) $user['name'];
        }
        $test = [];
        foreach ([ROOT_VARIABLE, COPY_DELAY_VARIABLE, STOP_VARIABLE, PAUSE_VARIABLE] as $name) {
            $value = getenv($name);
            if ($value !== false && $value !== '') {
                $test[$name] = $value;
            }
        }
        if ($test !== [] && $c->uid !== null) {
            throw new Failure('the helper refuses the test setting ' . array_key_first($test) . ' when it runs as root for another user');
        }
        if (isset($test[ROOT_VARIABLE])) {
            if ($test[ROOT_VARIABLE][0] !== '/') {
                throw new Failure(ROOT_VARIABLE . ' must be an absolute path');
            }
            $c->root = rtrim($test[ROOT_VARIABLE], '/');
            $c->copyDelayMs = max(0, (int) ($test[COPY_DELAY_VARIABLE] ?? 0));
            $c->stopAt = $test[STOP_VARIABLE] ?? '';
        }
        // Honoured only where root does not work for another user, like the others.
        $c->pauseAt = $test[PAUSE_VARIABLE] ?? '';
        return $c;
    }

    public function path(string $absolute): string
    {
        return $this->root . $absolute;
    }

    /** Runs $read with the user's credentials, so that root reads only what the user may. */
    public function asUser(callable $read): mixed
    {
        if ($this->uid === null) {
            return $read();
        }
        if (!posix_initgroups((string) $this->userName, (int) $this->gid) || !posix_setegid((int) $this->gid)
            || !posix_seteuid($this->uid)) {
            throw new Failure('could not take the credentials of the user ' . $this->uid);
        }
        try {
            return $read();
        } finally {
            posix_seteuid(0);
            posix_setegid(0);
            posix_initgroups('root', 0);
        }
    }

    /**
     * A test stops the helper here, as a crash or a kill would, or holds it here until a
     * signal comes, so that it can interrupt it at exactly this point.
     */
    public function reached(string $point): void
    {
        if ($this->stopAt !== '' && $this->stopAt === $point) {
            posix_kill(getmypid(), SIGKILL);
        }
        if ($this->pauseAt !== '' && $this->pauseAt === $point) {
            say(PAUSED . $point);
            for ($i = 0; $i < 600 && !Transaction::cancelled(); $i++) {
                usleep(100000);
            }
        }
    }
}

function lstat_or_null(string $path): ?array
{
    clearstatcache(true, $path);
    $info = @lstat($path);
    return $info === false ? null : $info;
}

function type_of(array $info): int
{
    return $info['mode'] & 0170000;
}

const TYPE_DIR = 0040000;
const TYPE_FILE = 0100000;
const TYPE_LINK = 0120000;

/** A plain absolute path: no empty, '.' or '..' components, no trailing slash. */
function is_plain_path(string $path): bool
{
    return str_starts_with($path, '/') && !str_ends_with($path, '/') && !preg_match('#//|/\.\.?(/|\z)|[\0\n\r]#', $path);
}

function is_version_name(string $version): bool
{
    return preg_match('/^[A-Za-z0-9][A-Za-z0-9._+-]*\z/', $version) === 1;
}

/**
 * Refuses a path some of whose existing components are links, or, for what root reads or
 * writes for a user, owned by someone other than root and that user, or writable by others
 * without the sticky bit: through such a folder another user could swap what lies below.
 * What a user reads of their own, as themselves, is not held in.
 */
function check_path_along(Context $c, string $path, bool $source = false): void
{
    if ($source && $c->uid === null && $c->root === '') {
        return;
    }
    $prefix = $source ? '' : $c->root;
    if (!str_starts_with($path, $prefix . '/')) {
        throw new Failure($path . ' is outside the area the helper may change');
    }
    $parts = explode('/', substr($path, strlen($prefix) + 1));
    foreach ($parts as $i => $part) {
        $prefix .= '/' . $part;
        $info = lstat_or_null($prefix);
        if ($info === null) {
            return;
        }
        $last = $i === count($parts) - 1;
        // What is at a destination itself is replaced, never followed.
        if (!$source && $last) {
            return;
        }
        if (type_of($info) === TYPE_LINK) {
            throw new Failure($prefix . ' is a symbolic link, which the helper does not follow');
        }
        if ($c->uid === null) {
            continue;
        }
        if ($info['uid'] !== 0 && $info['uid'] !== $c->uid) {
            throw new Failure($prefix . ' belongs to another user');
        }
        if (!$last && ($info['mode'] & 0022) !== 0 && ($info['mode'] & 01000) === 0) {
            throw new Failure($prefix . ' can be changed by other users');
        }
    }
}

/** What the transaction may change: a base installation's contents and its compilers' links. */
final class Confinement
{
    /** While a base is set up: the packaged installation its links may lead to. */
    public ?string $packaged = null;

    public function __construct(private Context $c, private string $base)
    {
    }

    /** A base that does not exist yet, which only its setup may make. */
    public static function newBase(Context $c, string $base): string
    {
        $prefix = $c->path(BASE_PREFIX);
        if (!is_plain_path($base) || !str_starts_with($base, $prefix) || !is_version_name(substr($base, strlen($prefix)))) {
            throw new Failure('the helper may not change ' . $base);
        }
        check_path_along($c, $base);
        return $base;
    }

    /**
     * The packaged installation of the base's version that a setup links to: Debian's
     * /usr/lib/<triplet>/fpc/<version> or upstream's /usr/lib/fpc/<version>, real folders
     * no other user (and under sudo, nobody but root) can change.
     */
    public function packagedInstallation(string $packaged): string
    {
        $version = basename($this->base);
        $lib = $this->c->path('/usr/lib/');
        $rest = str_starts_with($packaged, $lib) ? substr($packaged, strlen($lib)) : '';
        if (!is_plain_path($packaged) || ($rest !== 'fpc/' . $version
            && !preg_match('#^[a-z0-9_]+-[a-z0-9_]+-[a-z0-9_]+/fpc/' . preg_quote($version, '#') . '\z#', $rest))) {
            throw new Failure('a base may only be set up from a packaged Free Pascal ' . $version . ', not from ' . $packaged);
        }
        $this->packagedFile($packaged, TYPE_DIR);
        return $packaged;
    }

    /** Refuses what a root-owned link should not lead to: a link, or what others can change. */
    private function packagedFile(string $path, int $type): void
    {
        $prefix = $this->c->root;
        $parts = explode('/', substr($path, strlen($prefix) + 1));
        foreach ($parts as $i => $part) {
            $prefix .= '/' . $part;
            $info = lstat_or_null($prefix);
            $last = $i === count($parts) - 1;
            if ($info === null || type_of($info) === TYPE_LINK || ($last && type_of($info) !== $type)) {
                throw new Failure($path . ' is not a file of the packaged compiler'
                    . ($info === null ? ' (' . $prefix . ' is missing)' : ($last ? '' : ' (' . $prefix . ' is a link)')));
            }
            $others = $this->c->uid === null ? 0002 : 0022;
            if (($info['mode'] & $others) !== 0 || ($this->c->uid !== null && $info['uid'] !== 0)) {
                throw new Failure($path . ' is not a file of the packaged compiler (' . $prefix . ' can be changed by others than root)');
            }
        }
        if ($type === TYPE_FILE && (lstat_or_null($path)['mode'] & 0111) === 0) {
            throw new Failure($path . ' is not a program');
        }
    }

    /** The links of a set-up base: its compiler, messages and units, and the driver's link. */
    private function setUpLink(string $kind, string $to, string $from, bool $removing): void
    {
        $refused = new Failure('the helper may not change ' . $to . ' while it sets up a base');
        if ($kind !== 'link' || (!$removing && $this->packaged === null)) {
            throw $refused;
        }
        if ($to === $this->c->path(LINK_DIRECTORY . '/' . DRIVER_NAME)) {
            check_path_along($this->c, $to);
            if (!$removing) {
                // The packaged driver of the same version: Debian's multiarch one, or upstream's.
                $rest = substr((string) $this->packaged, strlen($this->c->path('/usr/lib/')));
                $driver = $this->c->path('/usr/bin/' . (str_starts_with($rest, 'fpc/') ? DRIVER_NAME
                    : explode('/', $rest)[0] . '-' . DRIVER_NAME . '-' . basename($this->base)));
                if ($from !== $driver) {
                    throw new Failure($to . ' may only point to ' . $driver);
                }
                $this->packagedFile($driver, TYPE_FILE);
            }
            return;
        }
        $relative = str_starts_with($to, $this->base . '/') ? substr($to, strlen($this->base) + 1) : '';
        $type = in_array($relative, HOST_COMPILER_NAMES, true) ? TYPE_FILE
            : ($relative === 'msg' || preg_match('#^units/[a-z0-9_]+-[a-z0-9_]+\z#', $relative) ? TYPE_DIR : 0);
        if ($type === 0 || !is_plain_path($to)) {
            throw $refused;
        }
        check_path_along($this->c, $to);
        if (!$removing) {
            if ($from !== $this->packaged . '/' . $relative) {
                throw new Failure($to . ' may only point to ' . $this->packaged . '/' . $relative);
            }
            $this->packagedFile($from, $type);
        }
    }

    public static function base(Context $c, string $base): string
    {
        $prefix = $c->path(BASE_PREFIX);
        if (!is_plain_path($base) || !str_starts_with($base, $prefix) || !is_version_name(substr($base, strlen($prefix)))) {
            throw new Failure('the helper may not change ' . $base);
        }
        check_path_along($c, $base);
        $info = lstat_or_null($base);
        if ($info === null || type_of($info) !== TYPE_DIR) {
            throw new Failure('the base installation ' . $base . ' does not exist');
        }
        return $base;
    }

    /**
     * Refuses a destination other than inside the base or the link of one of its compilers;
     * one of a base's setup ($setUp) may only be one of its links to the packaged files.
     */
    public function destination(string $kind, string $to, string $from, bool $removing = false, bool $setUp = false): void
    {
        $refused = new Failure('the helper may not change ' . $to);
        if (!is_plain_path($to)) {
            throw $refused;
        }
        if ($setUp) {
            $this->setUpLink($kind, $to, $from, $removing);
            return;
        }
        if ($to === $this->c->path(BASE_PREFIX . SHARED_CONFIGURATION)) {
            if ($kind !== 'file') {
                throw $refused;
            }
            check_path_along($this->c, $to);
            return;
        }
        $linkDir = $this->c->path(LINK_DIRECTORY);
        if (dirname($to) === $linkDir) {
            $name = basename($to);
            if ($kind !== 'link' || !in_array($name, COMPILER_NAMES, true)) {
                throw $refused;
            }
            if (!$removing && $from !== $this->base . '/' . $name) {
                throw new Failure($to . ' may only point to ' . $this->base . '/' . $name);
            }
            check_path_along($this->c, $to);
            return;
        }
        if (!str_starts_with($to, $this->base . '/') || str_starts_with(basename($to), '.kiln')
            || str_starts_with(substr($to, strlen($this->base) + 1), STATE_DIRECTORY . '/')) {
            throw $refused;
        }
        check_path_along($this->c, $to);
        if ($kind === 'link' && !$removing) {
            $this->binutilsLink($to, $from);
        }
    }

    /** A link in the base may only name a cross tool, by its absolute path. */
    private function binutilsLink(string $to, string $text): void
    {
        $tool = null;
        foreach (BINUTILS as $name) {
            if (str_ends_with(basename($to), '-' . $name) && str_ends_with(basename($text), '-' . $name)) {
                $tool = $name;
            }
        }
        if ($tool === null || dirname($to) !== $this->base || !is_plain_path($text)) {
            throw new Failure($to . ' may only be a link to a cross tool');
        }
        // Debian's tools are often links themselves (ld to ld.bfd): what they lead to is held in too.
        $real = realpath($text);
        check_path_along($this->c, dirname($text), true);
        if ($real !== false) {
            check_path_along($this->c, $real, true);
        }
        $info = @stat($text);
        if ($info === false || type_of($info) !== TYPE_FILE || ($info['mode'] & 0111) === 0
            || ($this->c->uid !== null && $info['uid'] !== 0)) {
            throw new Failure($to . ' may only be a link to a cross tool; ' . $text . ' is not one');
        }
    }
}

/**
 * The text of the link at $path when, read from the link's place $depth folders below the
 * top of the tree being copied, it stays inside that tree. Only such links are copied: the
 * copy of one pointing elsewhere would lead out of the installation.
 */
function link_text_inside_tree(string $path, int $depth): string
{
    $text = readlink($path);
    if ($text === false || $text === '') {
        throw new Failure('could not read the link ' . $path);
    }
    $inside = $text[0] !== '/';
    $descended = false;
    foreach (explode('/', $text) as $part) {
        if ($part === '' || $part === '.') {
            continue;
        }
        if ($part !== '..') {
            $descended = true;
        } elseif ($descended || --$depth < 0) {
            // Below a name that may itself be a link, '..' could lead anywhere.
            $inside = false;
        }
    }
    if (!$inside) {
        throw new Failure('the link ' . $path . ' points to ' . $text . ', outside the folder being copied');
    }
    return $text;
}

/** Refuses, before anything is built, a tree the transaction would refuse to copy. */
function check_tree(string $from, int $depth = 0): void
{
    $info = lstat_or_null($from);
    if ($info === null || type_of($info) === TYPE_LINK) {
        throw new Failure($from . ($info === null ? ' does not exist' : ' is a symbolic link; only real folders are copied'));
    }
    if (type_of($info) !== TYPE_DIR) {
        throw new Failure($from . ' is not a directory');
    }
    $names = @scandir($from);
    if ($names === false) {
        throw new Failure('could not read ' . $from);
    }
    foreach ($names as $name) {
        if ($name === '.' || $name === '..') {
            continue;
        }
        $path = $from . '/' . $name;
        $entry = lstat_or_null($path);
        $type = $entry === null ? 0 : type_of($entry);
        if ($type === TYPE_LINK) {
            link_text_inside_tree($path, $depth);
        } elseif ($type === TYPE_DIR) {
            check_tree($path, $depth + 1);
        } elseif ($type !== TYPE_FILE) {
            throw new Failure($path . ' is neither a file, a directory nor a link');
        } elseif (!is_readable($path)) {
            throw new Failure('could not read ' . $path);
        }
    }
}

/**
 * Why root should not run $path, or null: it and every folder above it must be real (no
 * links), belong to one of $owners and be writable by nobody else, or anyone able to
 * change it could run their own code as root.
 */
function untrusted_reason(string $path, array $owners): ?string
{
    $prefix = '';
    foreach (explode('/', ltrim($path, '/')) as $part) {
        $prefix .= '/' . $part;
        $info = lstat_or_null($prefix);
        if ($info === null) {
            return $prefix . ' is missing';
        }
        if (type_of($info) === TYPE_LINK) {
            return $prefix . ' is a symbolic link';
        }
        if (!in_array($info['uid'], $owners, true)) {
            return $prefix . ' belongs to a user other than root';
        }
        $sticky = type_of($info) === TYPE_DIR && ($info['mode'] & 01000) !== 0;
        if (($info['mode'] & 0022) !== 0 && !$sticky) {
            return $prefix . ' can be changed by users other than its owner';
        }
    }
    return null;
}

/** Removes a tree without following any link in it. */
/**
 * Removes what a rollback put aside, once the base is whole again. Where it can, in a
 * process of its own session: the job's process group is killed shortly after a cancel,
 * and a removal cut short there would leave part of a tree behind.
 *
 * @param list<string> $paths
 */
function discard_trees(array $paths): void
{
    if ($paths === []) {
        return;
    }
    $pid = function_exists('pcntl_fork') && function_exists('posix_setsid') ? @pcntl_fork() : -1;
    if ($pid > 0) {
        // A small removal is over at once, and then nothing is left running.
        for ($i = 0; $i < 50 && pcntl_waitpid($pid, $status, WNOHANG) === 0; $i++) {
            usleep(20000);
        }
        return;
    }
    if ($pid === 0) {
        posix_setsid();
        // Nothing of the job's terminal is held: the job's end does not wait for this.
        foreach (['STDIN', 'STDOUT', 'STDERR'] as $name) {
            if (defined($name) && is_resource(constant($name))) {
                @fclose(constant($name));
            }
        }
    }
    foreach ($paths as $path) {
        remove_tree($path);
    }
    if ($pid === 0) {
        // Ends here without the parent's shutdown work, which is the parent's alone.
        posix_kill(posix_getpid(), SIGKILL);
    }
}

function remove_tree(string $path): void
{
    $info = lstat_or_null($path);
    if ($info === null) {
        return;
    }
    if (type_of($info) !== TYPE_DIR) {
        @unlink($path);
        return;
    }
    foreach (scandir($path) ?: [] as $name) {
        if ($name !== '.' && $name !== '..') {
            remove_tree($path . '/' . $name);
        }
    }
    @rmdir($path);
}

/** A record of what lies at $path: for each entry below it, its type, mode and content. */
function describe(string $path): array
{
    $info = lstat_or_null($path);
    if ($info === null) {
        return [];
    }
    $type = type_of($info);
    if ($type === TYPE_LINK) {
        return ['' => 'link ' . readlink($path)];
    }
    if ($type === TYPE_FILE) {
        return ['' => sprintf('file %o %s', $info['mode'] & 07777, hash_file('xxh128', $path))];
    }
    if ($type !== TYPE_DIR) {
        return ['' => 'other'];
    }
    $record = ['' => sprintf('dir %o', $info['mode'] & 07777)];
    $names = scandir($path) ?: [];
    sort($names, SORT_STRING);
    foreach ($names as $name) {
        if ($name !== '.' && $name !== '..') {
            foreach (describe($path . '/' . $name) as $sub => $what) {
                $record['/' . $name . $sub] = $what;
            }
        }
    }
    return $record;
}

function what_is_at(string $path): string
{
    $info = lstat_or_null($path);
    return match ($info === null ? 0 : type_of($info)) {
        0 => 'nothing',
        TYPE_LINK => 'a link to ' . readlink($path),
        TYPE_DIR => 'a folder',
        TYPE_FILE => 'a file',
        default => 'something that is neither a file, a folder nor a link',
    };
}

/** Reads what every installation into the base recorded. */
function read_manifest(string $base): array
{
    $text = @file_get_contents($base . '/' . STATE_DIRECTORY . '/' . MANIFEST_FILE);
    if ($text === false) {
        return [];
    }
    $manifest = json_decode($text, true);
    return is_array($manifest) ? $manifest : [];
}

/** Whether what lies at $to is exactly what an earlier installation put there. */
function installed_by_kiln(array $manifest, string $to): bool
{
    foreach ($manifest as $installation) {
        foreach ($installation['entries'] ?? [] as $entry) {
            if (($entry['path'] ?? null) === $to) {
                return ($entry['record'] ?? null) === describe($to);
            }
        }
    }
    return false;
}

/** The other installation in the base's manifest that recorded $to, if one did. */
function recorded_by_another_installation(array $manifest, string $name, string $to): ?string
{
    foreach ($manifest as $other => $installation) {
        foreach ($installation['entries'] ?? [] as $entry) {
            if ($other !== $name && ($entry['path'] ?? null) === $to) {
                return (string) $other;
            }
        }
    }
    return null;
}

/** Whether the file at $to holds exactly what the file $from would put there. */
function same_file_content(string $kind, string $from, string $to): bool
{
    $info = lstat_or_null($to);
    $source = lstat_or_null($from);
    return $kind === 'file' && $info !== null && $source !== null && type_of($info) === TYPE_FILE
        && type_of($source) === TYPE_FILE && $info['size'] === $source['size']
        && ($info['mode'] & 0777) === ($source['mode'] & 0755) && @hash_file('xxh128', $from) === @hash_file('xxh128', $to);
}

/** Writes $data to $path through a synced temporary, so that it is old or new, never torn. */
function write_json_atomically(string $path, array $data): void
{
    $partial = dirname($path) . '/.' . basename($path) . '.partial';
    $out = @fopen($partial, 'wb');
    if ($out === false) {
        throw new Failure('could not write ' . $path);
    }
    $text = json_encode($data, JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE | JSON_THROW_ON_ERROR) . "\n";
    $ok = fwrite($out, $text) === strlen($text) && fflush($out) && fsync($out);
    $ok = fclose($out) && $ok;
    @chmod($partial, 0644);
    if (!$ok || !@rename($partial, $path)) {
        @unlink($partial);
        throw new Failure('could not write ' . $path);
    }
    Sys::sync(dirname($path), false);
}

/** One transaction on one base: the lock, the journal and every step. */
final class Transaction
{
    public static bool $cancelled = false;
    /** The script that started the helper: when it is gone, so is the job. */
    public static int $parent = 0;
    private string $state;
    private int $filesToCopy = 0;
    private int $filesCopied = 0;
    /** @var resource|null */
    private $lock = null;
    private Confinement $confinement;
    /** @var list<string> the folders a rolled back setup had made, which go once they are empty */
    private array $unmade = [];

    public function __construct(private Context $c, private string $base)
    {
        $this->state = $base . '/' . STATE_DIRECTORY;
        $this->confinement = new Confinement($c, $base);
    }

    /** Takes the base's lock, then completes or undoes what an earlier run left half done. */
    public function begin(): void
    {
        $info = lstat_or_null($this->state);
        if ($info === null) {
            if (!@mkdir($this->state, 0755)) {
                throw new Failure('could not write into ' . $this->base);
            }
            @chmod($this->state, 0755);
        } elseif (type_of($info) !== TYPE_DIR) {
            throw new Failure($this->state . ' is not a folder');
        }
        check_path_along($this->c, $this->state);
        foreach ([LOCK_FILE, JOB_LOCK_FILE] as $name) {
            $path = $this->state . '/' . $name;
            if (lstat_or_null($path) === null) {
                @touch($path);
                @chmod($path, 0644);
            }
        }
        $lock = @fopen($this->state . '/' . LOCK_FILE, 'r');
        if ($lock === false || !flock($lock, LOCK_EX | LOCK_NB)) {
            throw new Failure('another installation into ' . $this->base . ' is running');
        }
        $this->lock = $lock;
        $this->recover();
    }

    public function end(): void
    {
        if ($this->lock === null) {
            return;
        }
        // Where nothing of Kiln's is installed, not even its records stay behind.
        if (lstat_or_null($this->state . '/' . MANIFEST_FILE) === null && lstat_or_null($this->journalPath()) === null) {
            $this->removeState();
            foreach (array_reverse($this->unmade) as $dir) {
                @rmdir($dir);
            }
        }
        fclose($this->lock);
        $this->lock = null;
    }

    private function removeState(): void
    {
        @rmdir($this->state . '/' . UNDO_DIRECTORY);
        @unlink($this->state . '/' . JOB_LOCK_FILE);
        @unlink($this->state . '/' . LOCK_FILE);
        @rmdir($this->state);
    }

    private function journalPath(): string
    {
        return $this->state . '/' . JOURNAL_FILE;
    }

    private function recover(): void
    {
        $this->sweepTrash();
        $text = @file_get_contents($this->journalPath());
        if ($text === false) {
            return;
        }
        $journal = json_decode($text, true);
        if (!is_array($journal) || !isset($journal['entries'], $journal['state'])) {
            throw new Failure('the journal ' . $this->journalPath() . ' cannot be read; nothing was changed');
        }
        // A setup that landed with a target's files names both.
        $names = is_array($journal['names'] ?? null) ? $journal['names'] : [$journal['name'] ?? ''];
        $what = 'the interrupted installation ' . implode(' and ', array_map('strval', $names)) . ' in ' . $this->base . '.';
        if ($journal['state'] === 'committed') {
            say('Completing ' . $what);
            $this->finish($journal);
        } else {
            say('Undoing ' . $what);
            $this->rollBack($journal);
        }
    }

    /**
     * Lands the entries, each [kind, from, to]: everything is written under hidden names,
     * synced, then renamed into place in the order given; any failure puts back what was.
     * A base's setup comes first in the same transaction: its links ($setUpEntries, recorded
     * as SET_UP_NAME, never replacing anything) and the folders made for it ($madeBase).
     */
    public function land(string $name, array $entries, bool $replaceExisting, array $setUpEntries = [], array $madeBase = []): void
    {
        $manifest = read_manifest($this->base);
        $all = [];
        foreach ($setUpEntries as [$kind, $from, $to]) {
            $all[] = [$kind, $from, $to, SET_UP_NAME, false];
        }
        foreach ($entries as [$kind, $from, $to]) {
            $all[] = [$kind, $from, $to, $name, $replaceExisting];
        }
        $planned = [];
        $bytes = 0;
        foreach ($all as [$kind, $from, $to, $installation, $replace]) {
            $this->confinement->destination($kind, $to, $from, false, $installation === SET_UP_NAME);
            if (isset($planned[$to])) {
                throw new Failure($to . ' is named twice');
            }
            // Inside what another entry places, an entry would land in a folder the check of
            // its path never saw: a link of the setup's, say, that is not there yet.
            foreach (array_keys($planned) as $other) {
                if (str_starts_with($to, $other . '/') || str_starts_with($other, $to . '/')) {
                    throw new Failure($to . ' and ' . $other . ' cannot be placed by one transaction: one lies inside the other');
                }
            }
            $planned[$to] = true;
            if ($kind !== 'link') {
                [$size, $files] = $this->c->asUser(fn () => $this->measure($kind, $from));
                $bytes += $size;
                $this->filesToCopy += $files;
            }
            if (lstat_or_null($to) !== null && !installed_by_kiln($manifest, $to) && !$replace
                && !$this->c->asUser(fn () => same_file_content($kind, $from, $to))) {
                throw new Failure($to . ' is already there (' . what_is_at($to) . ') and was not put there by Kiln;'
                    . ' choose to replace existing files to replace it');
            }
        }
        $free = @disk_free_space($this->base);
        if ($free !== false && $free < $bytes + FREE_SPACE_MARGIN) {
            throw new Failure(sprintf('the base installation %s needs %d MB free but has %d MB', $this->base,
                intdiv($bytes + FREE_SPACE_MARGIN, 1 << 20), intdiv((int) $free, 1 << 20)));
        }
        $tx = bin2hex(random_bytes(6));
        // The folders of a base being set up, made before its journal could be: its removal takes them.
        $journal = ['name' => $name, 'names' => array_values(array_unique(array_column($all, 3))), 'state' => 'preparing', 'entries' => [],
            'madeBase' => $madeBase];
        $count = 0;
        try {
            foreach ($all as $i => [$kind, $from, $to, $installation]) {
                $new = dirname($to) . '/' . NEW_PREFIX . $tx . '-' . basename($to);
                $journal['entries'][] = ['name' => $installation, 'kind' => $kind, 'from' => $kind === 'link' ? $from : null, 'to' => $to, 'new' => $new, 'old' => dirname($to) . '/' . OLD_PREFIX . $tx . '-' . basename($to),
                    'ino' => null, 'existed' => lstat_or_null($to) !== null,
                    'replaced' => lstat_or_null($to) !== null && !installed_by_kiln($manifest, $to)
                        && !$this->c->asUser(fn () => same_file_content($kind, $from, $to)),
                    'made' => $this->missingParents(dirname($to))];
                // Written before the first folder or new name appears, so a kill leaves nothing
                // unrecorded.
                write_json_atomically($this->journalPath(), $journal);
                $this->makeParents(dirname($to), $journal['entries'][$i]['made']);
                $count += $this->prepare($kind, $from, $new);
                $journal['entries'][$i]['ino'] = lstat_or_null($new)['ino'];
                $journal['entries'][$i]['record'] = describe($new);
                $this->c->reached('prepared-' . $i);
                self::stopIfCancelled();
            }
            if (Sys::hasSync()) {
                Sys::sync($this->base, true);
                if (!str_starts_with($all[count($all) - 1][2] ?? '', $this->base . '/')) {
                    Sys::sync(dirname($all[count($all) - 1][2]), true);
                }
            }
            self::stopIfCancelled();
            $journal['state'] = 'applying';
            write_json_atomically($this->journalPath(), $journal);
            foreach ($journal['entries'] as $i => $entry) {
                $this->apply($entry);
                $this->c->reached('applied-' . $i);
                // Until the commit a cancel still puts everything back.
                self::stopIfCancelled();
            }
            $journal['state'] = 'committed';
            write_json_atomically($this->journalPath(), $journal);
            $this->c->reached('committed');
        } catch (\Throwable $error) {
            $this->rollBack($journal);
            throw $error;
        }
        $this->finish($journal);
        say('Installed ' . $count . ' ' . ($count === 1 ? 'file' : 'files') . ' into ' . $this->base . '.');
    }

    /** Removes what the installation $name put there, and puts back what it replaced. */
    public function uninstall(string $name): void
    {
        $manifest = read_manifest($this->base);
        $installation = $manifest[$name] ?? null;
        if ($installation === null) {
            throw new Failure('nothing of ' . $name . ' was installed into ' . $this->base . ' by Kiln');
        }
        $setUp = $name === SET_UP_NAME;
        if ($setUp && count($manifest) > 1) {
            throw new Failure('the base installation ' . $this->base . ' still holds other installations by Kiln; remove them first');
        }
        $tx = bin2hex(random_bytes(6));
        $journal = ['name' => $name, 'state' => 'preparing', 'uninstall' => true, 'entries' => []];
        $kept = [];
        $undo = [];
        foreach ($installation['replaced'] ?? [] as $replaced) {
            $undo[$replaced['path']] = $replaced['undo'];
        }
        foreach (array_reverse($installation['entries'] ?? []) as $entry) {
            $to = $entry['path'];
            $this->confinement->destination((string) $entry['kind'], $to, (string) ($entry['from'] ?? ''), true, $setUp);
            if ($this->recordedByAnotherBase($to)) {
                continue;
            }
            // A compiler two targets share stays for the other, with what it replaced.
            $other = recorded_by_another_installation($manifest, $name, $to);
            if ($other !== null) {
                if (isset($undo[$to])) {
                    $journal['handover'][] = ['to' => $other, 'path' => $to, 'undo' => $undo[$to]];
                }
                continue;
            }
            if (lstat_or_null($to) !== null && describe($to) !== $entry['record']) {
                $kept[] = $to;
                continue;
            }
            $restore = $undo[$to] ?? null;
            $journal['entries'][] = ['to' => $to, 'new' => $restore === null ? null : dirname($to) . '/' . NEW_PREFIX . $tx . '-' . basename($to),
                'old' => dirname($to) . '/' . OLD_PREFIX . $tx . '-' . basename($to), 'ino' => null,
                'existed' => lstat_or_null($to) !== null, 'replaced' => false, 'made' => [], 'undo' => $restore];
        }
        try {
            write_json_atomically($this->journalPath(), $journal);
            foreach ($journal['entries'] as $i => $entry) {
                if ($entry['undo'] !== null && lstat_or_null($entry['undo']) !== null) {
                    if (!@rename($entry['undo'], $entry['new'])) {
                        throw new Failure('could not take back ' . $entry['undo']);
                    }
                    $journal['entries'][$i]['ino'] = lstat_or_null($entry['new'])['ino'];
                    write_json_atomically($this->journalPath(), $journal);
                } elseif ($entry['undo'] !== null) {
                    $journal['entries'][$i]['new'] = null;
                }
            }
            $journal['state'] = 'applying';
            write_json_atomically($this->journalPath(), $journal);
            foreach ($journal['entries'] as $i => $entry) {
                $this->apply($journal['entries'][$i]);
                $this->c->reached('applied-' . $i);
            }
            $journal['state'] = 'committed';
            write_json_atomically($this->journalPath(), $journal);
        } catch (\Throwable $error) {
            $this->rollBack($journal);
            throw $error;
        }
        $this->finish($journal);
        foreach ($kept as $path) {
            say('Left ' . $path . ' in place: it was changed after Kiln installed it.');
        }
        say('Removed ' . $name . ' from ' . $this->base . '.');
    }

    public static function cancelled(): bool
    {
        return self::$cancelled || (self::$parent !== 0 && posix_getppid() !== self::$parent);
    }

    /** Whether another base's installation recorded $to too, and so still needs it. */
    private function recordedByAnotherBase(string $to): bool
    {
        foreach (glob($this->c->path(BASE_PREFIX) . '*/' . STATE_DIRECTORY . '/' . MANIFEST_FILE) ?: [] as $file) {
            if (dirname($file, 2) === $this->base) {
                continue;
            }
            foreach (read_manifest(dirname($file, 2)) as $installation) {
                foreach ($installation['entries'] ?? [] as $entry) {
                    if (($entry['path'] ?? null) === $to) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    private static function stopIfCancelled(): void
    {
        if (self::cancelled()) {
            throw new Failure('cancelled');
        }
    }

    /** From now on only the links of a base set up from $packaged may be made. */
    public function setUp(string $packaged): void
    {
        $this->confinement->packaged = $this->confinement->packagedInstallation($packaged);
    }

    /** Refuses, before anything is touched, entries the confinement does not allow: a setup's links when $setUp. */
    public function checkEntries(array $entries, bool $setUp = false): void
    {
        foreach ($entries as [$kind, $from, $to]) {
            $this->confinement->destination($kind, $to, $from, false, $setUp);
        }
    }

    /** @return array{0: int, 1: int} the bytes $from takes, and its files */
    private function measure(string $kind, string $from): array
    {
        if ($kind === 'file') {
            return [(int) @filesize($from), 1];
        }
        $total = 0;
        $files = 0;
        try {
            $it = new \RecursiveIteratorIterator(new \RecursiveDirectoryIterator($from, \FilesystemIterator::SKIP_DOTS));
            foreach ($it as $entry) {
                if (!$entry->isLink()) {
                    $total += $entry->getSize() + 4096;
                    $files++;
                }
            }
        } catch (\UnexpectedValueException) {
            throw new Failure('could not read ' . $from);
        }
        return [$total, $files];
    }

    /** @return list<string> the folders made for $dir, outermost first */
    /** @return list<string> the folders $dir needs made, outermost first */
    private function missingParents(string $dir): array
    {
        $missing = [];
        for ($d = $dir; lstat_or_null($d) === null && $d !== $this->base && $d !== '/'; $d = dirname($d)) {
            $missing[] = $d;
        }
        return array_reverse($missing);
    }

    /** @param list<string> $missing what missingParents() found, recorded in the journal */
    private function makeParents(string $dir, array $missing): void
    {
        foreach ($missing as $d) {
            check_path_along($this->c, $d);
            if (!@mkdir($d, 0755)) {
                throw new Failure('could not create the directory ' . $d);
            }
            @chmod($d, 0755);
        }
        $info = lstat_or_null($dir);
        if ($info === null || type_of($info) !== TYPE_DIR) {
            throw new Failure($dir . ' exists and is not a directory');
        }
    }

    /** Writes the new content under its hidden name; returns the files it holds. */
    private function prepare(string $kind, string $from, string $new): int
    {
        if ($kind === 'link') {
            if (!@symlink($from, $new)) {
                throw new Failure('could not create a link in ' . dirname($new));
            }
            return 1;
        }
        if ($kind === 'file') {
            check_path_along($this->c, $from, true);
            $this->copyFile($from, $new, null);
            return 1;
        }
        $source = $this->c->asUser(fn () => lstat_or_null($from));
        if ($source === null || type_of($source) !== TYPE_DIR) {
            throw new Failure($from . ' is not a directory');
        }
        return $this->copyTree($from, $new, 0);
    }

    private function copyTree(string $from, string $to, int $depth): int
    {
        check_path_along($this->c, $from, true);
        $names = $this->c->asUser(fn () => @scandir($from));
        if ($names === false) {
            throw new Failure('could not read ' . $from);
        }
        $info = lstat_or_null($from);
        if ($info === null || type_of($info) !== TYPE_DIR) {
            throw new Failure($from . ' is a symbolic link, which the helper does not follow');
        }
        if (!@mkdir($to, 0700)) {
            throw new Failure('could not create the directory ' . $to);
        }
        sort($names, SORT_STRING);
        $files = 0;
        foreach ($names as $name) {
            if ($name === '.' || $name === '..') {
                continue;
            }
            $source = $from . '/' . $name;
            $entry = lstat_or_null($source);
            $type = $entry === null ? 0 : type_of($entry);
            if ($type === TYPE_LINK) {
                if (!@symlink(link_text_inside_tree($source, $depth), $to . '/' . $name)) {
                    throw new Failure('could not create a link in ' . $to);
                }
                $files++;
            } elseif ($type === TYPE_DIR) {
                $files += $this->copyTree($source, $to . '/' . $name, $depth + 1);
            } elseif ($type === TYPE_FILE) {
                $this->copyFile($source, $to . '/' . $name, $entry);
                $files++;
            } else {
                throw new Failure($source . ' is neither a file, a directory nor a link');
            }
        }
        // Its final mode only once it is full, and never wider than the source's.
        @chmod($to, $info['mode'] & 0755);
        return $files;
    }

    private function copyFile(string $from, string $to, ?array $seen): void
    {
        $in = $this->c->asUser(fn () => @fopen($from, 'rb'));
        if ($in === false) {
            throw new Failure('could not read ' . $from);
        }
        try {
            $opened = fstat($in);
            $there = lstat_or_null($from);
            if ($opened === false || $there === null || type_of($there) !== TYPE_FILE || $opened['dev'] !== $there['dev']
                || $opened['ino'] !== $there['ino'] || ($seen !== null && $seen['ino'] !== $there['ino'])) {
                throw new Failure($from . ' changed while it was being copied; only real files are copied');
            }
            // Made under the helper's umask of 077: nobody else can read it before it is whole.
            $out = @fopen($to, 'xb');
            if ($out === false) {
                throw new Failure('could not write into ' . dirname($to));
            }
            $ok = true;
            while ($ok && !feof($in)) {
                $chunk = fread($in, COPY_CHUNK);
                if ($chunk === false) {
                    $ok = false;
                    break;
                }
                if ($chunk !== '' && fwrite($out, $chunk) !== strlen($chunk)) {
                    $ok = false;
                }
                if ($this->c->copyDelayMs > 0) {
                    usleep($this->c->copyDelayMs * 1000);
                }
                self::stopIfCancelled();
            }
            // Without one sync of the file system at the end, each file syncs on its own.
            $ok = fflush($out) && (Sys::hasSync() || fsync($out)) && $ok;
            $ok = fclose($out) && $ok;
            if (!$ok) {
                throw new Failure('could not copy ' . $from . ' to ' . $to . ' (is the disk full?)');
            }
            @chmod($to, $opened['mode'] & 0755);
        } finally {
            fclose($in);
        }
        $this->filesCopied++;
        foreach (['file-1' => 1, 'file-half' => intdiv($this->filesToCopy, 2), 'file-all-but-one' => $this->filesToCopy - 1] as $point => $n) {
            if ($this->filesCopied === $n) {
                $this->c->reached($point);
            }
        }
        self::stopIfCancelled();
    }

    private function apply(array $entry): void
    {
        $to = $entry['to'];
        $new = $entry['new'];
        if ($entry['existed']) {
            if ($new !== null && Sys::exchange($new, $to)) {
                // The previous content now sits under the new name; it waits under the old one.
                if (!@rename($new, $entry['old'])) {
                    throw new Failure('could not put ' . $to . ' aside');
                }
                return;
            }
            if (!@rename($to, $entry['old'])) {
                throw new Failure('could not put ' . $to . ' aside');
            }
        }
        if ($new !== null && !@rename($new, $to)) {
            throw new Failure('could not move ' . $to . ' into place');
        }
    }

    /** Puts back the state before the transaction, from whatever point it reached. */
    private function rollBack(array $journal): void
    {
        // Only renames until the base is whole: a cancel gives the job's processes a moment,
        // not the time to delete thousands of files, which come after.
        $garbage = [];
        foreach (array_reverse($journal['entries']) as $entry) {
            $to = $entry['to'];
            $at = lstat_or_null($to);
            $applied = $entry['new'] !== null
                ? ($entry['ino'] !== null && $at !== null && $at['ino'] === $entry['ino'])
                : ($entry['existed'] && $at === null);
            if ($applied && $entry['new'] !== null) {
                $garbage[] = $this->putAside($to);
            }
            $old = $entry['old'];
            $newAt = $entry['new'] === null ? null : lstat_or_null($entry['new']);
            if (lstat_or_null($old) !== null) {
                @rename($old, $to);
            } elseif ($newAt !== null && $entry['existed'] && $entry['ino'] !== null && $newAt['ino'] !== $entry['ino']
                && $journal['state'] === 'applying') {
                // Exchanged but not yet put aside: the previous content is under the new name.
                @rename($entry['new'], $to);
            }
            if ($entry['new'] !== null && lstat_or_null($entry['new']) !== null) {
                if (($entry['undo'] ?? null) !== null) {
                    @rename($entry['new'], $entry['undo']);
                } else {
                    $garbage[] = $this->putAside($entry['new']);
                }
            }
            foreach (array_reverse($entry['made'] ?? []) as $dir) {
                @rmdir($dir);
            }
        }
        @unlink($this->journalPath());
        Sys::sync($this->state, false);
        discard_trees(array_values(array_filter($garbage)));
        // A base that was being set up goes too, once nothing of Kiln's is left in it.
        foreach ((array) ($journal['madeBase'] ?? []) as $dir) {
            if (is_string($dir) && ($dir === $this->base || str_starts_with($this->base, $dir . '/'))) {
                $this->unmade[] = $dir;
            }
        }
    }

    /**
     * Takes a folder a rollback discards out of the way: to the base's top, out of any
     * folder the transaction made, which can then go at once. A file or link goes now.
     */
    private function putAside(string $path): ?string
    {
        if (is_link($path) || !is_dir($path)) {
            @unlink($path);
            return null;
        }
        $trash = $this->base . '/' . TRASH_PREFIX . bin2hex(random_bytes(8));
        if (@rename($path, $trash)) {
            return $trash;
        }
        remove_tree($path);
        return null;
    }

    /** What an earlier rollback put aside and could not remove. */
    private function sweepTrash(): void
    {
        foreach (@scandir($this->base) ?: [] as $name) {
            if (str_starts_with($name, TRASH_PREFIX)) {
                remove_tree($this->base . '/' . $name);
            }
        }
    }

    /** After the commit: what was replaced goes, or into the undo record; the manifest follows. */
    private function finish(array $journal): void
    {
        $name = (string) $journal['name'];
        $manifest = read_manifest($this->base);
        $uninstall = !empty($journal['uninstall']);
        // Each entry is recorded by its own installation: a setup landed with a target's files
        // gives the base its own record beside the target's.
        $nameOf = fn (array $entry): string => (string) ($entry['name'] ?? $name);
        $installations = [];
        foreach ([...array_map($nameOf, $journal['entries']), $name] as $n) {
            $installations[$n] ??= $manifest[$n] ?? ['entries' => [], 'replaced' => [], 'made' => []];
        }
        foreach ($journal['entries'] as $i => $entry) {
            if (lstat_or_null($entry['old']) === null) {
                continue;
            }
            if ($entry['replaced'] && !$uninstall) {
                $undo = $this->state . '/' . UNDO_DIRECTORY . '/' . bin2hex(random_bytes(6)) . '-' . basename($entry['to']);
                @mkdir(dirname($undo), 0700);
                if (@rename($entry['old'], $undo)) {
                    $installations[$nameOf($entry)]['replaced'][] = ['path' => $entry['to'], 'undo' => $undo];
                    continue;
                }
            }
            remove_tree($entry['old']);
        }
        $installation = $installations[$name];
        if ($uninstall) {
            unset($manifest[$name]);
            $made = $installation['made'] ?? [];
            // The deepest first; a folder that still holds another installation's things is its now.
            usort($made, fn (string $a, string $b) => strlen($b) <=> strlen($a));
            foreach ($made as $dir) {
                if (@rmdir($dir) || !is_dir($dir)) {
                    continue;
                }
                foreach ($manifest as $other => $otherInstallation) {
                    foreach ($otherInstallation['entries'] ?? [] as $entry) {
                        if (str_starts_with((string) ($entry['path'] ?? ''), $dir . '/')) {
                            $manifest[$other]['made'][] = $dir;
                            continue 3;
                        }
                    }
                }
            }
            foreach ($journal['handover'] ?? [] as $handover) {
                if (isset($manifest[$handover['to']])) {
                    $manifest[$handover['to']]['replaced'][] = ['path' => $handover['path'], 'undo' => $handover['undo']];
                }
            }
        } else {
            // The base's own folders are the setup's, which made them.
            $madeBaseBy = isset($installations[SET_UP_NAME]) ? SET_UP_NAME : $name;
            $landed = [];
            foreach ($installations as $n => $installation) {
                $byPath = [];
                foreach ($installation['entries'] as $old) {
                    $byPath[$old['path']] = $old;
                }
                foreach ($journal['entries'] as $entry) {
                    if ($nameOf($entry) !== $n) {
                        continue;
                    }
                    $byPath[$entry['to']] = ['path' => $entry['to'], 'kind' => $entry['kind'], 'from' => $entry['from'],
                        'record' => $entry['record'] ?? describe($entry['to'])];
                    $installation['made'] = array_values(array_unique([...($installation['made'] ?? []), ...$entry['made']]));
                }
                $installation['entries'] = array_values($byPath);
                foreach ($byPath as $path => $entry) {
                    $landed[$path] = [$n, $entry['record'] ?? null];
                }
                if ($n === $madeBaseBy) {
                    $installation['made'] = array_values(array_unique([...($journal['madeBase'] ?? []), ...$installation['made']]));
                }
                $manifest[$n] = $installation;
            }
            // What another installation of the base shares (a compiler of two targets) is now
            // this one's copy for both: their record follows it.
            foreach ($manifest as $other => $otherInstallation) {
                foreach ($otherInstallation['entries'] ?? [] as $k => $entry) {
                    $landedBy = $landed[$entry['path'] ?? null] ?? null;
                    if ($landedBy !== null && $landedBy[0] !== $other) {
                        $manifest[$other]['entries'][$k]['record'] = $landedBy[1];
                    }
                }
            }
        }
        if ($manifest === []) {
            // Nothing of Kiln's is left: the base is as it was before the first installation.
            @unlink($this->state . '/' . MANIFEST_FILE);
            @unlink($this->journalPath());
            $this->removeState();
            // A base Kiln set up goes too, once its records no longer hold its folder.
            foreach (array_reverse($uninstall ? $installation['made'] ?? [] : []) as $dir) {
                @rmdir($dir);
            }
            return;
        }
        write_json_atomically($this->state . '/' . MANIFEST_FILE, $manifest);
        @unlink($this->journalPath());
        Sys::sync($this->state, false);
    }
}

/**
 * The folders a base that is to be set up needs, the prefix's among them: those missing, and
 * the base's own when it is empty, as an interrupted setup leaves it. Anything else there is
 * not a base to set up.
 * @return list<string>
 */
function base_folders_to_make(string $base): array
{
    $made = [];
    foreach ([dirname($base, 2), dirname($base), $base] as $dir) {
        $info = lstat_or_null($dir);
        if ($info === null) {
            $made[] = $dir;
        } elseif (type_of($info) !== TYPE_DIR) {
            throw new Failure($dir . ' exists and is not a directory');
        } elseif ($dir === $base) {
            if (array_diff(scandir($dir) ?: [], ['.', '..', STATE_DIRECTORY]) !== []) {
                throw new Failure('the base installation ' . $base . ' exists already; it is not set up again');
            }
            $made[] = $dir;
        }
    }
    return $made;
}

/** Makes the folder of a base that is to be set up; returns those it counts as made. */
function make_base_folder(Context $c, string $base): array
{
    $made = base_folders_to_make($base);
    foreach ($made as $dir) {
        if (lstat_or_null($dir) === null) {
            if (!@mkdir($dir, 0755)) {
                throw new Failure('could not create the directory ' . $dir);
            }
            @chmod($dir, 0755);
        }
    }
    check_path_along($c, $base . '/' . STATE_DIRECTORY);
    return $made;
}

/**
 * Refuses, before anything changes, a setup of $base from $packaged that the confinement
 * does not allow: anything but exactly its links ($links) to the packaged files, or a base
 * that is there already. The script runs it before any build, the helper before it lands.
 */
function check_set_up(Context $c, string $base, string $packaged, array $links): Transaction
{
    $tx = new Transaction($c, Confinement::newBase($c, $base));
    $tx->setUp($packaged);
    $tx->checkEntries($links, true);
    base_folders_to_make($base);
    return $tx;
}

/**
 * The entries of a request, each KIND FROM TO.
 * @param list<string> $args
 * @return list<array{0: string, 1: string, 2: string}>
 */
function request_entries(array $args): array
{
    if ($args === [] || count($args) % 3 !== 0) {
        throw new Failure('unknown helper request');
    }
    $entries = [];
    foreach (array_chunk($args, 3) as [$kind, $from, $to]) {
        if (!in_array($kind, ['tree', 'file', 'link'], true)) {
            throw new Failure('unknown helper request');
        }
        $entries[] = [$kind, $from, $to];
    }
    return $entries;
}

/** The name an installation lands under: the setup's own is the setup's alone. */
function installation_name(string $name): string
{
    if (!preg_match('/^[a-z0-9][a-z0-9._-]*\z/', $name) || $name === SET_UP_NAME) {
        throw new Failure('unknown helper request');
    }
    return $name;
}

/** @param list<string> $args the helper's arguments */
function helper_main(array $args): int
{
    // Under sudo without a password prompt the password may still sit on stdin.
    if (defined('STDIN')) {
        fclose(STDIN);
    }
    say(STARTED);
    umask(077);
    try {
        $c = Context::fromEnvironment();
        Transaction::$parent = posix_getppid();
        // Nothing of the caller's environment reaches what the helper does or starts.
        foreach (array_keys(getenv()) as $name) {
            putenv((string) $name);
        }
        putenv('PATH=/usr/sbin:/usr/bin:/sbin:/bin');
        // A cancel undoes what is not yet committed; the window's SIGSEGV after its SIGABRT
        // waits, blocked, so that it cannot cut the undoing short.
        if (function_exists('pcntl_async_signals')) {
            pcntl_async_signals(true);
            foreach ([SIGINT, SIGTERM, SIGHUP, SIGABRT] as $signal) {
                pcntl_signal($signal, static function (): void {
                    Transaction::$cancelled = true;
                });
            }
            pcntl_sigprocmask(SIG_BLOCK, [SIGSEGV]);
        }
        $op = $args[0] ?? '';
        if (!in_array($op, ['probe', 'land', 'uninstall', 'setup'], true) || count($args) < 2) {
            throw new Failure('unknown helper request');
        }
        // A base that is still to be set up holds nothing to complete or undo.
        if ($op === 'probe' && lstat_or_null(Confinement::newBase($c, $args[1])) === null) {
            return 0;
        }
        $entries = [];
        $links = [];
        $name = $args[2] ?? '';
        $replace = false;
        $rest = array_slice($args, 3);
        if ($op === 'setup') {
            // The setup's links run up to the word "land", looked for only where a kind would be.
            $i = 0;
            while ($i < count($rest) && $rest[$i] !== 'land') {
                $i += 3;
            }
            $links = request_entries(array_slice($rest, 0, $i));
            $tx = check_set_up($c, $args[1], $name, $links);
            $name = SET_UP_NAME;
            $rest = array_slice($rest, $i);
            if ($rest !== []) {
                $name = installation_name($rest[1] ?? '');
                $rest = array_slice($rest, 2);
            }
        } else {
            $tx = new Transaction($c, Confinement::base($c, $args[1]));
        }
        if ($op === 'land' || ($op === 'setup' && $name !== SET_UP_NAME)) {
            installation_name($name);
            $replace = ($rest[0] ?? '') === '--replace-existing';
            $entries = request_entries($replace ? array_slice($rest, 1) : $rest);
            // Held in as any installation's are, whether a setup lands with them or not.
            $tx->checkEntries($entries);
        } elseif ($op === 'uninstall' && !isset($args[2])) {
            throw new Failure('unknown helper request');
        }
        $made = $op === 'setup' ? make_base_folder($c, $args[1]) : [];
        try {
            $tx->begin();
            try {
                if ($op === 'land' || $op === 'setup') {
                    $tx->land($name, $entries, $replace, $links, $made);
                } elseif ($op === 'uninstall') {
                    $tx->uninstall($args[2]);
                }
            } finally {
                $tx->end();
            }
        } catch (\Throwable $error) {
            // A setup that did not land leaves no empty base behind.
            foreach (array_reverse($made) as $dir) {
                @rmdir($dir);
            }
            throw $error;
        }
        return 0;
    } catch (Failure $failure) {
        say('error: ' . $failure->getMessage());
        return 1;
    } catch (\Throwable $error) {
        say('error: internal error: ' . $error->getMessage());
        return 1;
    }
}

if (PHP_SAPI === 'cli' && isset($argv) && realpath((string) ($_SERVER['SCRIPT_FILENAME'] ?? '')) === __FILE__) {
    ini_set('display_errors', 'stderr');
    exit(helper_main(array_slice($argv, 1)));
}
