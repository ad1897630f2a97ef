<?php
// One target of a job: its binutils, what it places in the base, its build, its check and
// its own transaction. The job (Installer) builds them one after another from the same tree,
// or several at once, each in a tree of its own.

declare(strict_types=1);

namespace Kiln\Install;

// The tools the installed compiler looks for by the standard configuration's names
// (<cpu>-<os>-), first in its own directory: links there reach the binutils found here.
const COMPILER_BINUTILS = ['as', 'ld', 'ld.bfd', 'ar', 'objcopy', 'strip'];

final class TargetInstallation
{
    public string $binutilsPrefix = '';
    public string $binutilsDirectory = '';

    public function __construct(private Installer $job, public readonly Target $target)
    {
    }

    /** The name under which the base's manifest records this target's installation. */
    public function name(): string
    {
        return $this->target->name;
    }

    /** On the host's processor the host's compiler builds for the target: only its units are installed. */
    public function hasCompiler(): bool
    {
        return !$this->target->onHostCpu();
    }

    public function compilerPath(): string
    {
        return $this->job->base() . '/' . $this->target->compiler;
    }

    /** The compiler that builds the target's programs once it is installed. */
    public function installedCompiler(): string
    {
        return $this->hasCompiler() ? $this->compilerPath() : $this->job->baseCompiler();
    }

    public function linkPath(): string
    {
        return $this->job->settings()->path(LINK_DIRECTORY . '/' . $this->target->compiler);
    }

    /**
     * How the plan names a step of this target, each case a sentence of its own: alone in its
     * job, or named among several, and on the host's processor, where only units are new.
     * The formats take (compiler, base, compiler), (compiler, target, base) and (target, base,
     * compiler) in turn.
     */
    private function title(string $alone, string $aloneOnHost, string $named, string $namedOnHost): string
    {
        [$compiler, $name, $base] = [$this->target->compiler, $this->name(), $this->job->base()];
        if (!$this->job->namesTargets()) {
            return $this->hasCompiler() ? sprintf($alone, $compiler, $base) : sprintf($aloneOnHost, $compiler, $base, $compiler);
        }
        return $this->hasCompiler() ? sprintf($named, $compiler, $name, $base) : sprintf($namedOnHost, $name, $base, $compiler);
    }

    /** @return list<array{0: string, 1: callable}> */
    public function installSteps(): array
    {
        return [[$this->title(_('Build and install the %s compiler into %s'), _('Build and install the %s compiler into %s (%s builds for it)'),
            _('Build and install the %s compiler for %s into %s'), _('Build and install the units for %s into %s (%s builds for it)')),
            fn () => $this->install()]];
    }

    /** @return list<array{0: string, 1: callable}> */
    public function linkAndCheckSteps(bool $link, bool $check): array
    {
        $steps = [];
        if ($link && $this->hasCompiler()) {
            $steps[] = [sprintf(_('Link %s to %s'), $this->linkPath(), $this->compilerPath()), fn () => $this->symbolicLink()];
        }
        if ($check) {
            $steps[] = [$this->job->namesTargets() ? sprintf(_('Check the new compiler for %s'), $this->target->name) : _('Check the new compiler'),
                fn () => $this->checkCompiler()];
        }
        return $steps;
    }

    /** @return array{0: string, 1: callable} */
    public function uninstallStep(): array
    {
        return [$this->title(_('Remove the %s compiler from %s'), _('Remove the %s compiler from %s'), _('Remove the %s compiler for %s from %s'),
            _('Remove the units for %s from %s')), fn () => $this->uninstall()];
    }

    public function findCrossBinutils(): void
    {
        $prefixes = $this->target->binutilsPrefixes;
        if ($prefixes === []) {
            return;
        }
        foreach ($prefixes as $prefix) {
            $as = find_tool($prefix . 'as');
            if ($as !== null) {
                // Beside it, not anywhere on PATH: the links the compiler finds its tools
                // by are made from the assembler's folder.
                $ld = dirname($as) . '/' . $prefix . 'ld';
                if (!is_file($ld) || !is_executable($ld)) {
                    throw new Failure(sprintf(_('the cross linker %sld was not found beside %s'), $prefix, $as));
                }
                $this->binutilsPrefix = $prefix;
                $this->binutilsDirectory = dirname($as);
                return;
            }
        }
        throw new Failure($this->job->namesTargets()
            ? sprintf(_('the cross assembler %sas was not found; install the Debian package %s (for %s)'),
                $prefixes[0], $this->target->binutilsPackage, $this->target->name)
            : sprintf(_('the cross assembler %sas was not found; install the Debian package %s'),
                $prefixes[0], $this->target->binutilsPackage));
    }

    /** @return list<string> every path the target's installation places */
    public function destinations(bool $install, bool $link): array
    {
        $paths = [];
        if ($install) {
            $paths[] = $this->job->base() . '/units/' . $this->name();
            $paths[] = $this->job->base() . '/fpmkinst/' . $this->name();
            if ($this->hasCompiler()) {
                $paths[] = $this->compilerPath();
            }
            foreach ($this->binutilsLinks() as $path) {
                $paths[] = $path;
            }
        }
        if ($link && $this->hasCompiler()) {
            $paths[] = $this->linkPath();
        }
        return $paths;
    }

    /**
     * The links named as the compiler asks for its binutils, beside it, to the ones found:
     * tool path => link path. None when the found ones have those names already.
     */
    public function binutilsLinks(): array
    {
        $wanted = $this->name() . '-';
        if ($this->binutilsPrefix === '' || $wanted === $this->binutilsPrefix) {
            return [];
        }
        $links = [];
        foreach (COMPILER_BINUTILS as $tool) {
            $found = $this->binutilsDirectory . '/' . $this->binutilsPrefix . $tool;
            if (is_file($found) && is_executable($found)) {
                $links[$found] = $this->job->base() . '/' . $wanted . $tool;
            }
        }
        return $links;
    }

    /** @return list<string> the variables both make runs share */
    private function makeVariables(int $jobs): array
    {
        $vars = ['CPU_TARGET=' . $this->target->cpu, 'OS_TARGET=' . $this->target->os];
        if ($this->binutilsPrefix !== '') {
            $vars[] = 'BINUTILSPREFIX=' . $this->binutilsPrefix;
        }
        return [...$vars, 'FPC=' . $this->job->baseCompiler(), 'FPMAKEOPT=-T ' . $jobs, ...$this->target->buildVariables];
    }

    /** The build of the target in $directory, with $jobs make jobs. */
    private function build(string $directory, int $jobs): CompilerBuild
    {
        return new CompilerBuild($this->job->make(), $directory, $this->job->baseCompiler(), $this->name(),
            $this->binutilsPrefix === '' ? '' : $this->binutilsDirectory . '/' . $this->binutilsPrefix, $jobs);
    }

    /** Whether the source tree holds a build of the target that its installation would use as it is. */
    public function isBuilt(): bool
    {
        return $this->build($this->job->directory(), 1)->isReusable($this->makeVariables(1));
    }

    private function install(): void
    {
        $this->job->prepareTree();
        $stage = $this->job->makePrivateFolder('stage');
        try {
            $this->buildAndStage($this->job->directory(), $stage, processor_count());
            $this->landStage($stage);
        } finally {
            // What landed was copied: the stage goes while the links and checks run.
            remove_tree_beside($stage);
        }
    }

    /** Builds the target in $directory with $jobs make jobs, and stages what it installs in $stage. */
    public function buildAndStage(string $directory, string $stage, int $jobs): void
    {
        $vars = $this->makeVariables($jobs);
        say('  ' . ($this->binutilsPrefix === ''
            ? sprintf(_('Building with %s.'), $this->job->baseCompiler())
            : sprintf(_('Building with %s and %s.'), $this->job->baseCompiler(),
                $this->binutilsDirectory . '/' . $this->binutilsPrefix . '*')));
        $build = $this->build($directory, $jobs);
        $build->build($vars);
        // Debian's fpcmake puts libraries under lib/<multiarch> unless told otherwise.
        $build->make(['crossinstall', ...$vars, 'INSTALL_PREFIX=' . $stage,
            'INSTALL_BASEDIR=' . $stage . '/lib/fpc/' . $this->job->baseVersion(), 'INSTALL_LIBDIR=' . $stage . '/lib'],
            'staging the compiler');
    }

    /** Checks what the build staged and lands it as the target's own transaction. */
    public function landStage(string $stage): void
    {
        $payload = $this->collectStage($stage);
        $this->checkStagedCompiler($payload);
        $base = $this->job->base();
        $entries = [['tree', $payload . '/units/' . $this->name(), $base . '/units/' . $this->name()]];
        if (is_dir($payload . '/fpmkinst/' . $this->name())) {
            $entries[] = ['tree', $payload . '/fpmkinst/' . $this->name(), $base . '/fpmkinst/' . $this->name()];
        }
        if ($this->hasCompiler()) {
            $entries[] = ['file', $payload . '/' . $this->target->compiler, $this->compilerPath()];
        }
        // Recorded by every base that lands it, so that removing one keeps it for the others.
        file_put_contents($payload . '/fpc.cfg', $this->job->configurationText());
        $entries[] = ['file', $payload . '/fpc.cfg', $this->job->configurationPath()];
        foreach ($this->binutilsLinks() as $tool => $link) {
            $entries[] = ['link', $tool, $link];
        }
        $privileged = $this->job->treeNeedsPrivilege($base) || $this->job->pathNeedsPrivilege($this->job->configurationPath());
        // The compiler's link lands with it: an interruption never leaves one without the other.
        if ($this->job->request()->symbolicLink && $this->hasCompiler()) {
            $entries[] = ['link', $this->compilerPath(), $this->linkPath()];
            $privileged = $privileged || $this->job->pathNeedsPrivilege(dirname($this->linkPath()));
        }
        $this->job->refuseHostCompiler(array_column($entries, 2));
        $this->job->land($this->name(), $entries, $privileged);
        if ($this->binutilsLinks() !== []) {
            say('  ' . sprintf(_('The compiler finds %s* as %s-* beside it.'), $this->binutilsPrefix, $this->name()));
        }
    }

    /** How the plan names the landing of what a build beside others staged. */
    public function landTitle(): string
    {
        return $this->title(_('Install the %s compiler into %s'), _('Install the %s compiler into %s (%s builds for it)'),
            _('Install the %s compiler for %s into %s'), _('Install the units for %s into %s (%s builds for it)'));
    }

    /**
     * Gathers what the installation gets from the staged tree: the compiler under its
     * installed name (none on the host's processor) and the target's units and package records.
     */
    private function collectStage(string $stage): string
    {
        $payload = $stage . '/payload';
        @mkdir($payload, 0700);
        if ($this->hasCompiler()) {
            $found = null;
            foreach ($this->target->stagedCompilerNames() as $name) {
                foreach (glob($stage . '/lib/fpc/*/' . $name) ?: [] as $path) {
                    $found ??= is_file($path) ? $path : null;
                }
            }
            if ($found === null) {
                throw new Failure(sprintf(_('the build produced no %s compiler'), $this->target->compiler));
            }
            $compiler = $payload . '/' . $this->target->compiler;
            if (!@rename($found, $compiler)) {
                throw new Failure(_('could not stage the compiler'));
            }
            @chmod($compiler, 0755);
        }
        $suffix = $this->name();
        foreach (['units', 'fpmkinst'] as $kind) {
            foreach (glob($stage . '/lib/fpc/*/' . $kind . '/' . $suffix, GLOB_ONLYDIR) ?: [] as $dir) {
                @mkdir($payload . '/' . $kind, 0700);
                $into = $payload . '/' . $kind . '/' . $suffix;
                // Moved within the stage, not copied: the copy into the base is the one that
                // counts. Checked first, so what it would refuse is refused here already.
                $this->job->checkTree($dir);
                if (file_exists($into) || !@rename($dir, $into)) {
                    throw new Failure(sprintf(_('could not stage %s'), $dir));
                }
            }
        }
        if (!is_dir($payload . '/units/' . $suffix)) {
            throw new Failure(sprintf(_('the build produced no units for %s'), $suffix));
        }
        return $payload;
    }

    /** The options that point a compiler at the binutils found, when the target has any. */
    private function binutilsOptions(): array
    {
        return $this->binutilsPrefix === '' ? [] : ['-FD' . $this->binutilsDirectory, '-XP' . $this->binutilsPrefix];
    }

    /**
     * Proves the new compiler before anything of it lands: the staged compiler (the host's on
     * its own processor), with only the staged units and the binutils found, builds the test
     * program, which must run.
     */
    private function checkStagedCompiler(string $payload): void
    {
        $compiler = $this->hasCompiler() ? $payload . '/' . $this->target->compiler : $this->job->baseCompiler();
        $units = $payload . '/units/' . $this->name();
        $this->runCheck([$compiler, '-n', '-T' . $this->target->os, '-Fu' . $units . '/*', ...$this->binutilsOptions(),
            ...$this->target->programOptions], _('the new compiler'), _('The new compiler'));
    }

    /** Proves the installed compiler: it builds a small program, which runs when it can. */
    private function checkCompiler(): void
    {
        $compiler = $this->installedCompiler();
        $this->runCheck([$compiler, '-T' . $this->target->os], sprintf(_('the new compiler %s'), $compiler), $compiler);
        // As users call it: the driver picks the compiler by the target's processor. -Xp
        // points it at the base, where it finds the compiler whether linked or not.
        $driver = find_tool('fpc');
        if ($driver !== null) {
            $call = $driver . ' -P' . $this->target->cpu;
            $this->runCheck([$driver, '-Xp' . $this->job->base(), '-P' . $this->target->cpu, '-T' . $this->target->os], $call, $call);
        }
    }

    /** The compiler $argv builds the check program, its header is read, and the emulator runs it when there is one. */
    private function runCheck(array $argv, string $what, string $who): void
    {
        $work = $this->job->makePrivateFolder('check');
        try {
            file_put_contents($work . '/kilncheck.pas', CHECK_PROGRAM);
            $program = $work . '/' . $this->target->executable('kilncheck');
            $status = run_tool([...$argv, '-FE' . $work, 'kilncheck.pas'], $work);
            if ($status !== 0 || !is_file($program)) {
                throw new Failure(sprintf(_('%s could not build a test program (status %d)'), $what, $status));
            }
            // The staged compiler has no name of its own yet.
            $staged = $who === _('The new compiler');
            $problem = executable_header_problem($program, $this->target);
            if ($problem !== null) {
                throw new Failure($staged
                    ? sprintf(_('the test program built by the new compiler is not one for %s: %s'), $this->target->name, $problem)
                    : sprintf(_('the test program built by %s is not one for %s: %s'), $who, $this->target->name, $problem));
            }
            $emulator = $this->target->emulator;
            if ($emulator === []) {
                say('  ' . sprintf(_('%s built a test program for %s, as its header says; nothing here runs %s programs, so it was not run.'),
                    $who, $this->target->name, $this->target->name));
                return;
            }
            $path = find_tool($emulator[0]);
            if ($path === null) {
                say('  ' . sprintf(_('%s built a test program; %s was not found, so it was not run.'), $who, $emulator[0]));
                return;
            }
            $output = [];
            $status = run_tool([$path, ...array_slice($emulator, 1), $program], $work, null, $this->job->emulatorEnvironment($this->target),
                function (string $line) use (&$output): bool {
                    // wine's own notes, such as the one on making its prefix, are not the program's.
                    if (!str_starts_with($line, 'wine: ')) {
                        $output[] = rtrim($line, "\r");
                    }
                    return false;
                });
            $expected = sprintf(CHECK_OUTPUT, $this->target->cpu);
            if ($status !== 0 || trim(implode("\n", $output)) !== $expected) {
                throw new Failure($staged
                    ? sprintf(_('the test program built by the new compiler did not print "%s" under %s (status %d)'),
                        $expected, basename($path), $status)
                    : sprintf(_('the test program built by %s did not print "%s" under %s (status %d)'),
                        $who, $expected, basename($path), $status));
            }
            say('  ' . sprintf(_('%s built a test program, which ran under %s.'), $who, basename($path)));
        } finally {
            remove_tree($work);
            Cleanup::forgetTree($work);
        }
    }

    private function symbolicLink(): void
    {
        $link = $this->linkPath();
        if (!is_file($this->compilerPath())) {
            throw new Failure(sprintf(_('there is no compiler at %s to link to'), $this->compilerPath()));
        }
        if (!$this->job->request()->install) {
            $privileged = $this->job->pathNeedsPrivilege(dirname($link))
                || $this->job->pathNeedsPrivilege($this->job->base() . '/' . \Kiln\Helper\STATE_DIRECTORY);
            $this->job->land($this->name(), [['link', $this->compilerPath(), $link]], $privileged);
        } elseif (@readlink($link) !== $this->compilerPath()) {
            throw new Failure(sprintf(_('the link %s was not made'), $link));
        }
        say('  ' . $link . ' -> ' . $this->compilerPath());
    }

    private function uninstall(): void
    {
        $this->job->helper($this->job->needsPrivilege(), ['uninstall', $this->job->base(), $this->name()]);
        $this->job->removeSetUpBaseIfLast();
    }
}
