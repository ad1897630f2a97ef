<?php
// The targets Kiln can install a cross compiler for: the one table every other part reads,
// the window's and the terminal's lists included (`install.php --list_targets`).

declare(strict_types=1);

namespace Kiln\Install;

// What a program's header says, for the check of what a compiler built: the ELF machine
// (and, for ARM, the hard-float flag) or the PE machine.
const ELF_MACHINES = ['powerpc' => 20, 'powerpc64' => 21, 'arm' => 40, 'aarch64' => 183, 'i386' => 3, 'm68k' => 4,
    'x86_64' => 62];
const PE_MACHINES = ['i386' => 0x14c, 'x86_64' => 0x8664];
const ELF_ARM_HARD_FLOAT = 0x400;

final class Target
{
    /**
     * @param string $name CPU-OS, as the user chooses it and as Free Pascal names units' folders
     * @param string $title what the window's list shows, in English: the application's table is
     *     made from it, and the window shows the catalogue's text for it
     * @param string $compiler the compiler's installed name, which the fpc driver looks for
     * @param list<string> $binutilsPrefixes the cross tools' prefixes, in order of preference;
     *     none where the compiler assembles and links by itself
     * @param string $binutilsPackage the Debian package that has them
     * @param list<string> $emulator the program that runs the target's programs here, and its options
     * @param string $emulatorPackage the Debian package that has it
     * @param list<string> $buildVariables what make gets beyond the target and the binutils
     * @param list<string> $programOptions what every program of the target is compiled with,
     *     which the compilers' configuration gives them
     */
    public function __construct(
        public readonly string $name,
        public readonly string $cpu,
        public readonly string $os,
        public readonly string $title,
        public readonly string $compiler,
        public readonly array $binutilsPrefixes,
        public readonly string $binutilsPackage,
        public readonly array $emulator,
        public readonly string $emulatorPackage,
        public readonly array $buildVariables = [],
        public readonly array $programOptions = [],
    ) {
    }

    /** On the host's own processor the host's compiler builds for it: only the units are new. */
    public function onHostCpu(): bool
    {
        return $this->cpu === host_cpu();
    }

    public function executable(string $name): string
    {
        return in_array($this->os, ['win32', 'win64'], true) ? $name . '.exe' : $name;
    }

    /** The name of the compiler the build stages: make's cross name, or its native one on the host's processor. */
    public function stagedCompilerNames(): array
    {
        return ['ppcross' . substr($this->compiler, 3), $this->compiler];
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
            new Target('powerpc-linux', 'powerpc', 'linux', N_('PowerPC Linux'), 'ppcppc',
                ['powerpc-linux-gnu-', 'powerpc-linux-'], 'binutils-powerpc-linux-gnu', ['qemu-ppc'], 'qemu-user'),
            new Target('aarch64-linux', 'aarch64', 'linux', N_('AArch64 Linux (ARM 64-bit)'), 'ppca64',
                ['aarch64-linux-gnu-'], 'binutils-aarch64-linux-gnu', ['qemu-aarch64'], 'qemu-user'),
            // Hard-float, as Debian armhf and Raspberry Pi OS: a compiler built as FPC_ARMHF, its
            // units for ARMv7-A with VFPv3, and everything assembled by the GNU assembler, whose
            // objects carry the hard-float attributes (the compiler's own assembler writes none,
            // and the linker then marks the program soft-float). Programs that use the C library
            // find Debian's armhf one (libc6-dev-armhf-cross) where it installs it.
            new Target('arm-linux', 'arm', 'linux', N_('ARM Linux (hard-float, ARMv7-A VFPv3)'), 'ppcarm',
                ['arm-linux-gnueabihf-'], 'binutils-arm-linux-gnueabihf', ['qemu-arm'], 'qemu-user',
                ['OPT=-dFPC_ARMHF', 'CROSSOPT=-CpARMV7A -CfVFPV3 -Aas'], ['-Aas', '-Fl/usr/arm-linux-gnueabihf/lib']),
            new Target('i386-linux', 'i386', 'linux', N_('Intel 32-bit Linux'), 'ppc386',
                ['i686-linux-gnu-'], 'binutils-i686-linux-gnu', ['qemu-i386'], 'qemu-user'),
            // The compiler assembles and links Windows programs itself: no binutils.
            new Target('x86_64-win64', 'x86_64', 'win64', N_('Windows 64-bit'), 'ppcx64', [], '', ['wine'], 'wine'),
            // wine runs 32-bit programs only with an i386 multiarch set-up (wine32): the check
            // reads the program's header instead.
            new Target('i386-win32', 'i386', 'win32', N_('Windows 32-bit'), 'ppc386', [], '', [], ''),
            new Target('powerpc64-linux', 'powerpc64', 'linux', N_('PowerPC 64-bit Linux'), 'ppcppc64',
                ['powerpc64-linux-gnu-'], 'binutils-powerpc64-linux-gnu', ['qemu-ppc64'], 'qemu-user'),
            new Target('m68k-linux', 'm68k', 'linux', N_('Motorola 68k Linux'), 'ppc68k',
                ['m68k-linux-gnu-'], 'binutils-m68k-linux-gnu', ['qemu-m68k'], 'qemu-user'),
        ] as $target) {
            $table[$target->name] = $target;
        }
    }
    return $table;
}

/** The processor this machine is, as Free Pascal names it. */
function host_cpu(): string
{
    $machine = strtolower(php_uname('m'));
    return match (true) {
        in_array($machine, ['x86_64', 'amd64'], true) => 'x86_64',
        (bool) preg_match('/^i[3-6]86\z/', $machine) => 'i386',
        in_array($machine, ['aarch64', 'arm64'], true) => 'aarch64',
        str_starts_with($machine, 'arm') => 'arm',
        in_array($machine, ['ppc', 'powerpc'], true) => 'powerpc',
        $machine === 'ppc64' => 'powerpc64',
        default => $machine,
    };
}

/**
 * Why the program at $path is not one for $target, or null when its header says it is:
 * the right format, machine and byte order, and for ARM the hard-float ABI.
 */
function executable_header_problem(string $path, Target $target): ?string
{
    $head = (string) @file_get_contents($path, false, null, 0, 4096);
    if (in_array($target->os, ['win32', 'win64'], true)) {
        $at = strlen($head) >= 64 && str_starts_with($head, 'MZ') ? unpack('V', $head, 0x3c)[1] : -1;
        if ($at < 0 || $at + 6 > strlen($head) || substr($head, $at, 4) !== "PE\0\0") {
            return _('it is not a Windows program');
        }
        $machine = unpack('v', $head, $at + 4)[1];
        return $machine === PE_MACHINES[$target->cpu] ? null : sprintf(_('it is a Windows program for machine 0x%x'), $machine);
    }
    if (strlen($head) < 52 || !str_starts_with($head, "\x7fELF")) {
        return _('it is not an ELF program');
    }
    $big = ord($head[5]) === 2;
    $machine = unpack($big ? 'n' : 'v', $head, 18)[1];
    if ($machine !== ELF_MACHINES[$target->cpu]) {
        return sprintf(_('it is an ELF program for machine %d'), $machine);
    }
    if ($target->cpu === 'arm' && (unpack('V', $head, 36)[1] & ELF_ARM_HARD_FLOAT) === 0) {
        return _('its ELF header does not say hard-float ABI');
    }
    return null;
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
