<?php
// The command line and the password line.

declare(strict_types=1);

namespace Kiln\Install;

const PASSWORD_FLAG = '--password_stdin';
// How long the password line may keep the script waiting; the window writes it at launch.
const PASSWORD_WAIT_SECONDS = 30;

final class Request
{
    public bool $download = false;
    public bool $install = false;
    public bool $iphone = false;
    public bool $symbolicLink = false;
    public bool $copyHeaders = false;
    public bool $uninstall = false;
    public bool $replaceExisting = false;
    public bool $setUpBase = false;
    public ?string $password = null;
    public string $compilerTarget = '';
    public string $baseVersion = '';
    public string $directory = '';
    public bool $directoryGiven = false;
    /** @var list<string> the targets chosen with --target=, in order; none means the default alone */
    public array $targets = [];

    public function anyStep(): bool
    {
        return $this->download || $this->install || $this->iphone || $this->symbolicLink || $this->copyHeaders || $this->uninstall
            || $this->setUpBase;
    }
}

/** @param list<string> $args the arguments after the script path, in Mac OS Roman */
function parse_arguments(array $args): Request
{
    $request = new Request();
    $words = ['-download' => 'download', '-install' => 'install', '-iphone' => 'iphone',
        '-symbolic_link' => 'symbolicLink', '-copy_headers' => 'copyHeaders', '-uninstall' => 'uninstall',
        '-replace_existing' => 'replaceExisting', '-set_up_base' => 'setUpBase'];
    $seen = [];
    foreach ($args as $arg) {
        if (isset($words[$arg])) {
            $request->{$words[$arg]} = true;
            continue;
        }
        if ($arg === PASSWORD_FLAG) {
            continue;
        }
        $eq = strpos($arg, '=');
        $name = $eq === false ? $arg : substr($arg, 0, $eq + 1);
        if ($name === '--password=') {
            throw new Failure(sprintf(_('the password must come on standard input (%s), never as an argument'), PASSWORD_FLAG));
        }
        if ($name === '--target=') {
            $value = macroman_to_utf8(substr($arg, $eq + 1));
            if (in_array($value, $request->targets, true)) {
                throw new Failure(sprintf(_('the target %s was given twice'), $value));
            }
            $request->targets[] = $value;
            continue;
        }
        if (!in_array($name, ['--compiler_target=', '--base_version=', '--directory='], true)) {
            // Only the name: a stray argument could hold anything, the password included.
            throw new Failure(sprintf(_('unknown argument "%s"'), macroman_to_utf8($name)));
        }
        if (isset($seen[$name])) {
            throw new Failure(sprintf(_('the argument %s was given twice'), $name));
        }
        $seen[$name] = true;
        $value = macroman_to_utf8(substr($arg, $eq + 1));
        switch ($name) {
            case '--compiler_target=':
                $request->compilerTarget = $value;
                break;
            case '--base_version=':
                $request->baseVersion = $value;
                break;
            case '--directory=':
                $request->directory = $value;
                $request->directoryGiven = true;
                break;
        }
    }
    return $request;
}

/**
 * Takes the password from the first line of standard input and closes it, so that nothing
 * the script starts can read it there. Text already waiting after that line means the
 * password itself held a line break; it is kept, for the check that refuses it. Null when
 * no line comes: standard input closed, empty, or silent for PASSWORD_WAIT_SECONDS.
 */
function read_password_line(): ?string
{
    $in = defined('STDIN') ? STDIN : @fopen('php://stdin', 'rb');
    if (!is_resource($in)) {
        return null;
    }
    stream_set_blocking($in, false);
    $line = '';
    $deadline = microtime(true) + PASSWORD_WAIT_SECONDS;
    while (!str_contains($line, "\n")) {
        $read = [$in];
        $none = null;
        $left = $deadline - microtime(true);
        if ($left <= 0 || @stream_select($read, $none, $none, (int) $left, (int) (fmod($left, 1) * 1e6)) === 0) {
            break;
        }
        $chunk = fread($in, 8192);
        if ($chunk === false || ($chunk === '' && feof($in))) {
            break;
        }
        $line .= $chunk;
    }
    if (str_contains($line, "\n")) {
        $line .= (string) stream_get_contents($in);
    }
    // The flag lives in the open file, which a terminal shares with the shell.
    stream_set_blocking($in, true);
    fclose($in);
    if ($line === '') {
        return null;
    }
    return str_ends_with($line, "\n") ? substr($line, 0, -1) : $line;
}
