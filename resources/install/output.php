<?php
// What the script prints, and how a failure becomes its final line.

declare(strict_types=1);

namespace Kiln\Install;

final class Failure extends \RuntimeException
{
}

/**
 * A text in the user's language: the catalogue's translation of the English text, or the
 * English itself where PHP has no gettext or the catalogue has no such text.
 */
function _(string $english): string
{
    return \function_exists('gettext') ? \gettext($english) : $english;
}

/**
 * Marks a text for the catalogue that is kept in English where it is written (the targets'
 * titles, which the application's table is made from) and looked up where it is shown.
 */
function N_(string $english): string
{
    return $english;
}

/**
 * Prints one output line. Its control characters (but tabs) are escaped, so that a value
 * the user gave, a path made from one or a tool's stray byte can neither start a line of
 * its own (the final verdict must be the last line and the only one of its kind) nor steer
 * the terminal that shows the log.
 */
function say(string $line): void
{
    $stream = output_stream();
    fwrite($stream, \Kiln\Helper\escape_line($line) . "\n");
    fflush($stream);
}

/**
 * Where say() writes: standard output, or in a build that runs beside others the socket
 * to the script, which passes its lines on whole with the target's name in front.
 * @param resource|null $stream
 * @return resource
 */
function output_stream($stream = null)
{
    static $current = null;
    if ($stream !== null) {
        $current = $stream;
    }
    return $current ?? STDOUT;
}

/** Passes a tool's output on as clean, non-empty, valid UTF-8 lines. */
function relay(string $text, string $indent = '  '): void
{
    foreach (preg_split('/\r\n|\r|\n/', $text) as $line) {
        $line = rtrim($line);
        if ($line === '') {
            continue;
        }
        if (!preg_match('//u', $line)) {
            $line = htmlspecialchars_decode(htmlspecialchars($line, ENT_SUBSTITUTE | ENT_NOQUOTES), ENT_NOQUOTES);
        }
        say($indent . $line);
    }
}

/** "reason." from a failure's text: a sentence that ends with its own mark gets no other. */
function verdict_reason(string $message): string
{
    $message = rtrim($message);
    return preg_match('/[.?!]\z/', $message) ? $message : $message . '.';
}
