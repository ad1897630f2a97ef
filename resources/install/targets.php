<?php
// The targets Kiln can install a cross compiler for: the one table every other part reads,
// the window's and the terminal's lists included (`install.php --list_targets`).

declare(strict_types=1);

namespace Kiln\Install;

final class Target
{
    /**
     * @param string $name CPU-OS, as the user chooses it and as Free Pascal names units' folders
     * @param string $title what the window's list shows
     * @param string $compiler the compiler's installed name, which the fpc driver looks for
     * @param list<string> $binutilsPrefixes the cross tools' prefixes, in order of preference
     * @param string $binutilsPackage the Debian package that has them
     * @param string $emulator the program that runs the target's programs here
     * @param string $emulatorPackage the Debian package that has it
     */
    public function __construct(
        public readonly string $name,
        public readonly string $cpu,
        public readonly string $os,
        public readonly string $title,
        public readonly string $compiler,
        public readonly array $binutilsPrefixes,
        public readonly string $binutilsPackage,
        public readonly string $emulator,
        public readonly string $emulatorPackage,
    ) {
    }
}

const DEFAULT_TARGET = 'powerpc-linux';

/** @return array<string, Target> by name, in the order the lists show them */
function targets(): array
{
    static $table = null;
    if ($table === null) {
        $table = [];
        foreach ([
            new Target('powerpc-linux', 'powerpc', 'linux', 'PowerPC Linux', 'ppcppc',
                ['powerpc-linux-gnu-', 'powerpc-linux-'], 'binutils-powerpc-linux-gnu', 'qemu-ppc', 'qemu-user'),
        ] as $target) {
            $table[$target->name] = $target;
        }
    }
    return $table;
}

/**
 * One line per target, its fields separated by tabs: name, title, compiler, and the Debian
 * packages its build and its check need. The application's lists are made from this text.
 */
function list_targets_text(): string
{
    $text = '';
    foreach (targets() as $target) {
        $packages = array_values(array_filter([$target->binutilsPackage, $target->emulatorPackage]));
        $text .= implode("\t", [$target->name, $target->title, $target->compiler, implode(' ', $packages)]) . "\n";
    }
    return $text;
}
