<?php
// File operations: everything that lands in a target goes to a temporary name in the
// same directory and is renamed into place, so a target is either old or complete.

declare(strict_types=1);

namespace Kiln\Install;

const PARTIAL_PREFIX = '.kiln-part-';
const COPY_CHUNK = 65536;

function partial_name(string $target): string
{
    return dirname($target) . '/' . PARTIAL_PREFIX . bin2hex(random_bytes(8)) . '-' . basename($target);
}

function sweep_partials(string $dir): void
{
    foreach (scandir($dir) ?: [] as $name) {
        if (preg_match('/^' . preg_quote(PARTIAL_PREFIX, '/') . '[0-9a-f]{16}-/', $name)) {
            $path = $dir . '/' . $name;
            if (is_link($path) || is_file($path)) {
                @unlink($path);
            }
        }
    }
}

function ensure_directory(string $dir): void
{
    if (is_dir($dir)) {
        return;
    }
    if (file_exists($dir) || is_link($dir)) {
        throw new Failure($dir . ' exists and is not a directory');
    }
    if (!@mkdir($dir, 0755, true) && !is_dir($dir)) {
        throw new Failure('could not create the directory ' . $dir);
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

/**
 * @return list<array{0: string, 1: string, 2: string}> [kind, source, target], parents first;
 * for a link the source is the text it is made with
 */
function plan_tree_copy(string $source, string $target, int $depth = 0): array
{
    if (is_link($source)) {
        throw new Failure($source . ' is a symbolic link; only real folders are copied');
    }
    if (!is_dir($source)) {
        throw new Failure($source . ' is not a directory');
    }
    $ops = [['dir', $source, $target]];
    $names = scandir($source);
    if ($names === false) {
        throw new Failure('could not read ' . $source);
    }
    sort($names, SORT_STRING);
    foreach ($names as $name) {
        if ($name === '.' || $name === '..') {
            continue;
        }
        $from = $source . '/' . $name;
        $to = $target . '/' . $name;
        if (is_link($from)) {
            $kind = 'link';
            $from = link_text_inside_tree($from, $depth);
        } elseif (is_dir($from)) {
            array_push($ops, ...plan_tree_copy($from, $to, $depth + 1));
            continue;
        } elseif (is_file($from)) {
            if (!is_readable($from)) {
                throw new Failure('could not read ' . $from);
            }
            $kind = 'file';
        } else {
            throw new Failure($from . ' is neither a file, a directory nor a link');
        }
        if (is_dir($to) && !is_link($to)) {
            throw new Failure($to . ' is a directory and would be replaced by a file');
        }
        $ops[] = [$kind, $from, $to];
    }
    if (file_exists($target) && !is_dir($target)) {
        throw new Failure($target . ' exists and is not a directory');
    }
    return $ops;
}

function copy_file_atomically(string $source, string $target, int $delayMs): void
{
    $partial = partial_name($target);
    Cleanup::addFile($partial);
    try {
        $in = @fopen($source, 'rb');
        if ($in === false) {
            throw new Failure('could not read ' . $source);
        }
        if (!Confinement::isOpenedFile($in, $source)) {
            fclose($in);
            throw new Failure($source . ' changed while it was being copied; only real files are copied');
        }
        Confinement::refuseLinksAlong(dirname($partial));
        $out = @fopen($partial, 'xb');
        if ($out === false) {
            fclose($in);
            throw new Failure('could not write into ' . dirname($target));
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
            if ($delayMs > 0) {
                usleep($delayMs * 1000);
            }
        }
        fclose($in);
        $ok = fflush($out) && fsync($out) && $ok;
        $ok = fclose($out) && $ok;
        if (!$ok) {
            throw new Failure('could not copy ' . $source . ' to ' . $target);
        }
        Confinement::refuseLinksAlong(dirname($partial));
        @chmod($partial, fileperms($source) & 0777);
        if (!@rename($partial, $target)) {
            throw new Failure('could not move ' . $source . ' into place at ' . $target);
        }
    } finally {
        if (file_exists($partial) || is_link($partial)) {
            @unlink($partial);
        }
        Cleanup::forgetFile($partial);
    }
}

function link_atomically(string $linkTarget, string $linkPath): void
{
    $partial = partial_name($linkPath);
    Cleanup::addFile($partial);
    try {
        if (!@symlink($linkTarget, $partial)) {
            throw new Failure('could not create a link in ' . dirname($linkPath));
        }
        if (!@rename($partial, $linkPath)) {
            throw new Failure('could not move the link into place at ' . $linkPath);
        }
    } finally {
        if (is_link($partial)) {
            @unlink($partial);
        }
        Cleanup::forgetFile($partial);
    }
}

/** Copies the tree at $source into $target, merging with what is there; returns the file count. */
function copy_tree(string $source, string $target, int $delayMs = 0): int
{
    Confinement::refuseLinksAlong($source, true);
    Confinement::refuseLinksAlong($target);
    $ops = plan_tree_copy($source, $target);
    $files = 0;
    // Each step checks its paths again as it acts: they may have changed since the plan.
    foreach ($ops as [$kind, $from, $to]) {
        if ($kind === 'dir') {
            Confinement::refuseLinksAlong($from, true);
            Confinement::refuseLinksAlong($to);
            ensure_directory($to);
            sweep_partials($to);
        } elseif ($kind === 'file') {
            copy_file_atomically($from, $to, $delayMs);
            $files++;
        } else {
            Confinement::refuseLinksAlong(dirname($to));
            link_atomically($from, $to);
            $files++;
        }
    }
    return $files;
}

/** Points $linkPath at $linkTarget, replacing a link that is there but never anything else. */
function replace_link(string $linkTarget, string $linkPath): void
{
    if (file_exists($linkPath) && !is_link($linkPath)) {
        throw new Failure($linkPath . ' exists and is not a symbolic link; it was left alone');
    }
    Confinement::refuseLinksAlong(dirname($linkPath));
    ensure_directory(dirname($linkPath));
    sweep_partials(dirname($linkPath));
    link_atomically($linkTarget, $linkPath);
}
