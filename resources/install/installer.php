<?php
// The installation: validation, the plan and its steps.

declare(strict_types=1);

namespace Kiln\Install;

// Where the iPhone interface units and the headers live in the source directory, and
// where they go in the base installation.
const IPHONE_UNITS_SOURCE = 'iphone/units';
const IPHONE_UNITS_TARGET = 'units/iphone';
const HEADERS_SOURCE = 'headers';
const HEADERS_TARGET = 'headers';

// The check of a new compiler: a program that needs the units most programs use.
// StrUtils is one of the packages' units, which a compiler finds only through its
// configuration: most programs need one.
const CHECK_PROGRAM = <<<'PAS'
program kilncheck;
uses SysUtils, Classes, StrUtils;
var
  Lines: TStringList;
begin
  Lines := TStringList.Create;
  Lines.Add('Kiln check: ' + LowerCase({$I %FPCTARGETCPU%}));
  Lines.Add(IntToStr(6 * StrToInt(ReverseString('7'))));
  WriteLn(Lines[0], ' ', Lines[1]);
  Lines.Free;
end.
PAS;

// A compiler of a base reads <its folder>/../etc/fpc.cfg before /etc/fpc.cfg, and only the
// first it finds: this one adds every base's target units and then reads the machine's.
const COMPILER_CONFIGURATION = 'etc/fpc.cfg';
const CONFIGURATION_TEXT = <<<'CFG'
# Written by Kiln: the units of the targets installed beside the compilers of
# /usr/local/lib/fpc/<version>, then the machine's own configuration.
-Fu%s$fpcversion/units/$fpctarget/*

CFG;
const CHECK_OUTPUT = 'Kiln check: %s 42';

// Compiler names of a base installation, in order of preference after the host's own.
const NATIVE_COMPILERS = [
    'x86_64' => 'ppcx64', 'amd64' => 'ppcx64', 'i386' => 'ppc386', 'i486' => 'ppc386',
    'i586' => 'ppc386', 'i686' => 'ppc386', 'aarch64' => 'ppca64', 'arm64' => 'ppca64',
    'ppc' => 'ppcppc', 'powerpc' => 'ppcppc', 'ppc64' => 'ppcppc64', 'armv7l' => 'ppcarm',
];
// The root helper, a program of its own beside the entry.
\define(__NAMESPACE__ . '\HELPER_SCRIPT', dirname(__DIR__) . '/kiln-helper.php');
const HELPER_STARTED = \Kiln\Helper\STARTED;

final class Installer
{
    private Settings $settings;
    private Request $request;
    private string $base;
    private string $directory;
    /** @var list<TargetInstallation> the chosen targets, in order */
    private array $targets = [];
    private ?string $git = null;
    private ?string $make = null;
    private ?string $baseCompiler = null;
    private ?string $fpcmake = null;
    private bool $treePrepared = false;
    private ?string $wineFolder = null;
    /** @var resource|null the base's job lock, held for the whole run */
    private $jobLock = null;
    /** The base's setup from a packaged compiler, when it is to be set up first. */
    private ?BaseSetUp $baseSetUp = null;
    /** Whether the setup's links are still to land: with the job's first landing, or at its end. */
    private bool $setUpPending = false;
    /** The Debian package the base compiler comes from, whose sources a download fetches. */
    private ?DebianOrigin $debianSources = null;
    /** @var array<string, string> the stage of each target built beside others, by name, until it lands */
    private array $stages = [];
    /** @var array<string, string> why a target built beside others failed, by name */
    private array $buildFailures = [];

    public function __construct(Settings $settings, Request $request)
    {
        $this->settings = $settings;
        $this->request = $request;
    }

    public function run(): void
    {
        $this->validate();
        $steps = $this->steps();
        say(_('Plan:'));
        foreach ($steps as $i => [$title]) {
            say(sprintf('  %d. %s', $i + 1, $title));
        }
        try {
            foreach ($steps as $i => [$title, $action, $target]) {
                say(sprintf(_('Step %d of %d: %s'), $i + 1, count($steps), $title));
                if ($target !== null && isset($this->buildFailures[$target->name()])) {
                    say('  ' . sprintf(_('%s was not built, so this step is left out.'), $target->name()));
                    continue;
                }
                try {
                    $action();
                } catch (Failure $failure) {
                    throw $target === null ? $failure : new Failure($this->failureOfTarget($failure->getMessage(), $target));
                }
            }
            // The targets built beside a failed one are installed all the same; then the job fails.
            foreach ($this->targets as $target) {
                if (isset($this->buildFailures[$target->name()])) {
                    throw new Failure($this->failureOfBuild($this->buildFailures[$target->name()], $target));
                }
            }
            // A job that installs nothing into the base lands the setup alone, once the rest worked.
            if ($this->setUpPending) {
                $this->landSetUp(null, [], false);
            }
        } catch (Failure $failure) {
            throw $this->setUpPending ? new Failure($this->failureBeforeSetUp($failure->getMessage())) : $failure;
        } finally {
            $this->removeWinePrefix();
            // The verdict comes when nothing of the run is left.
            finish_removals();
        }
    }

    /** A failure before the setup landed says the base is not set up: nothing was changed. */
    private function failureBeforeSetUp(string $message): string
    {
        $message = rtrim($message, '.');
        if (is_file($this->base . '/' . \Kiln\Helper\STATE_DIRECTORY . '/' . \Kiln\Helper\JOURNAL_FILE)) {
            return sprintf(_('%s; the base installation %s is not set up, and the next run first undoes or completes the interrupted transaction'),
                $message, $this->base);
        }
        return sprintf(_('%s; nothing was installed, and the base installation %s was not set up'), $message, $this->base);
    }

    /** A target's failure names it, and the targets the job installed before it, which stay. */
    private function failureOfTarget(string $message, TargetInstallation $failed): string
    {
        if (!$this->namesTargets()) {
            return $message;
        }
        $before = [];
        foreach ($this->targets as $target) {
            if ($target === $failed) {
                break;
            }
            if (!isset($this->buildFailures[$target->name()])) {
                $before[] = $target->name();
            }
        }
        if ($before === []) {
            return sprintf(_('%s (%s)'), rtrim($message, '.'), $failed->name());
        }
        $format = $this->request->uninstall
            ? (count($before) === 1 ? _('%s (%s; %s removed before it stays removed)') : _('%s (%s; %s removed before it stay removed)'))
            : (count($before) === 1 ? _('%s (%s; %s installed before it stays installed)') : _('%s (%s; %s installed before it stay installed)'));
        return sprintf($format, rtrim($message, '.'), $failed->name(), implode(', ', $before));
    }

    /** A failed build beside others names its target, and the targets the job installed all the same. */
    private function failureOfBuild(string $message, TargetInstallation $failed): string
    {
        $installed = [];
        foreach ($this->targets as $target) {
            if (!isset($this->buildFailures[$target->name()])) {
                $installed[] = $target->name();
            }
        }
        if ($installed === []) {
            return sprintf(_('%s (%s)'), rtrim($message, '.'), $failed->name());
        }
        return sprintf(count($installed) === 1 ? _('%s (%s; %s, built beside it, is installed)') : _('%s (%s; %s, built beside it, are installed)'),
            rtrim($message, '.'), $failed->name(), implode(', ', $installed));
    }

    /**
     * The targets whose builds run at the same time, each in a tree of its own: those of a
     * job of several that the tree holds no build of yet, when there are two of them or more.
     * @return list<TargetInstallation>
     */
    private function targetsToBuildAtOnce(): array
    {
        if (!$this->request->install || count($this->targets) < 2 || processor_count() < 2 || !function_exists('pcntl_fork')) {
            return [];
        }
        $unbuilt = array_values(array_filter($this->targets, fn (TargetInstallation $t) => !$t->isBuilt()));
        return count($unbuilt) >= 2 ? $unbuilt : [];
    }

    /**
     * Builds the targets at the same time, the first in the source tree and each other one in
     * a copy of it (Free Pascal's make writes into the tree: two builds there would overwrite
     * each other's objects and tools), with the processors shared between them, and stages what
     * each installs. A failed build fails only its own target.
     * @param list<TargetInstallation> $targets
     */
    private function buildAtOnce(array $targets): void
    {
        $this->prepareTree();
        $processors = processor_count();
        $copies = [];
        $jobs = [];
        foreach ($targets as $i => $target) {
            $directory = $this->directory;
            if ($i > 0) {
                $cp = find_tool('cp') ?? throw new Failure(_('cp, which copies the source tree for the builds beside the first, was not found'));
                $directory = $this->makePrivateFolder('tree') . '/tree';
                $copies[$target->name()] = [$cp, '-a', '--reflink=auto', '-T', '--', $this->directory, $directory];
            }
            $this->stages[$target->name()] = $this->makePrivateFolder('stage');
            $share = intdiv($processors, count($targets)) + ($i < $processors % count($targets) ? 1 : 0);
            $jobs[$target->name()] = [$directory, max(1, $share)];
        }
        $started = microtime(true);
        run_tools_concurrently($copies, $this->directory, count($copies), function (string $name, int $status): array {
            if ($status !== 0) {
                throw new Failure(sprintf(_('could not copy the source tree for %s (cp ended with status %d)'), $name, $status));
            }
            return [];
        });
        say('  ' . sprintf(_('The source tree was copied for %s in %.1f s.'), implode(', ', array_keys($copies)), microtime(true) - $started));
        $work = [];
        foreach ($targets as $target) {
            [$directory, $share] = $jobs[$target->name()];
            say('  ' . sprintf(_('%s builds in %s with %d of the %d processors.'), $target->name(), $directory, $share, $processors));
            $work[$target->name()] = fn () => $target->buildAndStage($directory, $this->stages[$target->name()], $share);
        }
        try {
            $this->buildFailures = run_forked($work);
        } finally {
            foreach ($targets as $i => $target) {
                if ($i > 0) {
                    remove_tree_beside(dirname($jobs[$target->name()][0]));
                }
            }
        }
        foreach ($this->buildFailures as $name => $message) {
            say('  ' . sprintf(_('The build for %s failed: %s'), $name, verdict_reason($message)));
            remove_tree_beside($this->stages[$name]);
            unset($this->stages[$name]);
        }
    }

    /** Lands what the build beside others staged for $target. */
    private function landBuilt(TargetInstallation $target): void
    {
        $stage = $this->stages[$target->name()];
        try {
            $target->landStage($stage);
        } finally {
            remove_tree_beside($stage);
            unset($this->stages[$target->name()]);
        }
    }

    /**
     * Whether the plan names each target: whenever the targets are not the default alone,
     * whose plan is the one it has always been.
     */
    public function namesTargets(): bool
    {
        return $this->request->targets !== [] && $this->request->targets !== [DEFAULT_TARGET];
    }

    /** @return list<array{0: string, 1: callable, 2: ?TargetInstallation}> */
    private function steps(): array
    {
        $r = $this->request;
        $steps = [];
        $add = function (array $list, ?TargetInstallation $target) use (&$steps): void {
            foreach ($list as [$title, $action]) {
                $steps[] = [$title, $action, $target];
            }
        };
        if ($this->baseSetUp !== null) {
            $steps[] = [$this->baseSetUp->title(), fn () => $this->checkSetUp(), null];
        }
        if ($r->download) {
            $title = is_dir($this->directory . '/.git')
                ? sprintf(_('Update the compiler sources in %s'), $this->directory)
                : ($this->debianSources !== null ? sprintf(_('Download Debian\'s source package %s %s into %s'),
                    $this->debianSources->sourcePackage, $this->debianSources->sourceVersion, $this->directory)
                    : sprintf(_('Download the compiler sources into %s'), $this->directory));
            $steps[] = [$title, fn () => $this->download(), null];
        }
        if ($r->uninstall) {
            if (array_keys(\Kiln\Helper\read_manifest($this->base)) === [\Kiln\Helper\SET_UP_NAME]) {
                $steps[] = [sprintf(_('Remove the base installation %s that Kiln set up'), $this->base),
                    fn () => $this->removeSetUpBaseIfLast(), null];
            } else {
                foreach ($this->targets as $target) {
                    $add([$target->uninstallStep()], $target);
                }
            }
        }
        $shared = [];
        if ($r->iphone) {
            $shared[] = [sprintf(_('Install the iPhone interface units into %s'), $this->base . '/' . IPHONE_UNITS_TARGET),
                fn () => $this->copyStep(IPHONE_UNITS_SOURCE, IPHONE_UNITS_TARGET, _('the iPhone interface units were not found at %s')), null];
        }
        if ($r->copyHeaders) {
            $shared[] = [sprintf(_('Copy the headers into %s'), $this->base . '/' . HEADERS_TARGET),
                fn () => $this->copyStep(HEADERS_SOURCE, HEADERS_TARGET, _('the headers were not found at %s')), null];
        }
        // Each target is built, linked and checked before the next one starts, unless the
        // builds run at the same time first; landing stays one target after another. The
        // units and headers that serve every target come once, after the first one's build.
        $atOnce = $this->targetsToBuildAtOnce();
        if ($atOnce !== []) {
            $steps[] = [sprintf(_('Build the compilers for %s (at the same time)'), implode(', ', array_map(fn (TargetInstallation $t) => $t->name(), $atOnce))),
                fn () => $this->buildAtOnce($atOnce), null];
        }
        foreach ($this->targets as $i => $target) {
            if ($r->install && in_array($target, $atOnce, true)) {
                $add([[$target->landTitle(), fn () => $this->landBuilt($target)]], $target);
            } elseif ($r->install) {
                $add($target->installSteps(), $target);
            }
            if ($i === 0) {
                array_push($steps, ...$shared);
                $shared = [];
            }
            $add($target->linkAndCheckSteps($r->symbolicLink, $r->install), $target);
        }
        array_push($steps, ...$shared);
        return $steps;
    }

    public function base(): string
    {
        return $this->base;
    }

    public function settings(): Settings
    {
        return $this->settings;
    }

    public function request(): Request
    {
        return $this->request;
    }

    public function baseVersion(): string
    {
        return $this->request->baseVersion;
    }

    public function directory(): string
    {
        return $this->directory;
    }

    public function make(): string
    {
        return (string) $this->make;
    }

    public function baseCompiler(): string
    {
        return (string) $this->baseCompiler;
    }

    /** The tree's Makefiles, made once for every target of the job. */
    public function prepareTree(): void
    {
        if ($this->treePrepared) {
            return;
        }
        $this->findMakefiles();
        if ($this->fpcmake !== null) {
            $this->generateMakefiles();
        }
        $this->treePrepared = true;
    }

    /**
     * What an emulator runs a target's program with: wine gets a prefix of the job's own,
     * made on its first run and removed with the job, and keeps its notes to itself.
     * @return array<string, string>
     */
    public function emulatorEnvironment(Target $target): array
    {
        if (($target->emulator[0] ?? '') !== 'wine') {
            return [];
        }
        $this->wineFolder ??= $this->makePrivateFolder('check');
        return ['WINEPREFIX' => $this->wineFolder . '/prefix', 'WINEDEBUG' => '-all', 'WINEDLLOVERRIDES' => 'mscoree,mshtml='];
    }

    private function removeWinePrefix(): void
    {
        if ($this->wineFolder === null) {
            return;
        }
        // Its server outlives the programs for a while; it would hold the folder open.
        $server = find_tool('wineserver');
        if ($server !== null) {
            run_tool([$server, '-k'], $this->wineFolder, null, ['WINEPREFIX' => $this->wineFolder . '/prefix'], fn () => true);
        }
        remove_tree($this->wineFolder);
        Cleanup::forgetTree($this->wineFolder);
        $this->wineFolder = null;
    }

    /** Everything that can be checked before the first change. */
    private function validate(): void
    {
        $r = $this->request;
        if (!$r->anyStep()) {
            throw new Failure(_('no step was chosen'));
        }
        if (!isset(COMPILER_TARGETS[$r->compilerTarget])) {
            throw new Failure(sprintf(_('unsupported compiler target "%s" (supported: %s)'), $r->compilerTarget,
                implode(', ', array_keys(COMPILER_TARGETS))));
        }
        $table = targets();
        foreach ($r->targets === [] ? [DEFAULT_TARGET] : $r->targets as $name) {
            if (!isset($table[$name])) {
                throw new Failure(sprintf(_('unknown target "%s" (supported: %s)'), $name, implode(', ', array_keys($table))));
            }
            $this->targets[] = new TargetInstallation($this, $table[$name]);
        }
        // The version names a directory: anything that could walk out of the prefix is refused.
        if (!is_version_name($r->baseVersion)) {
            throw new Failure($r->baseVersion === '' ? _('no base version was given')
                : sprintf(_('the base version "%s" is not a version number'), $r->baseVersion));
        }
        $this->base = $this->settings->path(BASE_PREFIX . $r->baseVersion);
        $this->planBaseSetUp();
        if (!is_dir($this->base) && $this->baseSetUp === null) {
            throw $this->missingBase();
        }
        if (!$r->uninstall && $this->baseSetUp === null && ($stale = stale_base_reason($this->base)) !== null) {
            throw new Failure($stale);
        }
        $this->validateDirectory();

        if ($r->download) {
            $this->debianSources = $this->debianSourcesOfBase();
            if ($this->debianSources === null) {
                $this->git = find_tool('git') ?? throw new Failure(_('git is needed to download the sources but was not found'));
            } else {
                debian_source_tools();
            }
        }
        if ($r->install) {
            $this->make = find_tool('make') ?? throw new Failure(_('make is needed to build the compiler but was not found'));
        }
        if ($r->install) {
            // Until the base's links land, the build runs on the packaged compiler they lead to:
            // the tree's record of what built it (the compiler's contents and version) is the
            // one the base's link gives, so a later run with the base reuses the build.
            $this->baseCompiler = $this->baseSetUp?->packaged->compilerPath() ?? $this->findBaseCompiler();
            foreach ($this->targets as $target) {
                $target->findCrossBinutils();
            }
        }
        if (!$r->download) {
            if ($r->install) {
                $this->findMakefiles();
            }
            if ($r->iphone) {
                $this->requireSourceTree(IPHONE_UNITS_SOURCE, _('the iPhone interface units were not found at %s'));
            }
            if ($r->copyHeaders) {
                $this->requireSourceTree(HEADERS_SOURCE, _('the headers were not found at %s'));
            }
        }
        if ($r->symbolicLink && !$r->install) {
            foreach ($this->targets as $target) {
                if ($target->hasCompiler() && !is_file($target->compilerPath())) {
                    throw new Failure(sprintf(_('there is no compiler at %s to link to; choose to install it too'), $target->compilerPath()));
                }
            }
        }
        if ($r->uninstall && ($r->install || $r->symbolicLink || $r->iphone || $r->copyHeaders)) {
            throw new Failure(_('removing the compiler cannot be combined with installing'));
        }
        $this->refuseHostCompiler($this->destinations());
        $this->preflightDestinations();
        $this->takeJobLock();
        if ($r->install) {
            $this->checkTemporaryFolder();
            $this->removeStaleWork();
        }
        // Last, so that the password is asked for only when nothing else stands in the way;
        // the helper's first call also completes or undoes an interrupted transaction.
        $privileged = $this->needsPrivilege();
        if ($privileged) {
            $this->requirePrivilegeTools();
            $this->requireTrustedHelper();
        }
        if ($privileged || is_file($this->base . '/' . \Kiln\Helper\STATE_DIRECTORY . '/' . \Kiln\Helper\JOURNAL_FILE)) {
            $this->helper($privileged, ['probe', $this->base]);
        }
        // An interrupted setup that was undone takes its base with it.
        if ($this->baseSetUp === null && !is_dir($this->base)) {
            throw $this->missingBase();
        }
    }

    private function missingBase(): Failure
    {
        $r = $this->request;
        $packaged = find_packaged_fpc($this->settings, $r->baseVersion);
        return new Failure($packaged === null ? sprintf(_('the base installation %s does not exist; install FPC %s first'), $this->base, $r->baseVersion)
            : sprintf(_('the base installation %s does not exist; install FPC %s first, or choose to set up the base from %s in %s'),
                $this->base, $r->baseVersion, $packaged->title(), $packaged->directory));
    }

    /**
     * Never the compiler the machine builds with: not the one that builds the targets, nor
     * the host's own (whose processor's targets get only their units).
     * @param list<string> $paths
     */
    public function refuseHostCompiler(array $paths): void
    {
        $host = NATIVE_COMPILERS[strtolower(php_uname('m'))] ?? null;
        foreach ($paths as $path) {
            if (($this->baseCompiler !== null && $path === $this->baseCompiler) || ($host !== null && $path === $this->base . '/' . $host)) {
                throw new Failure(sprintf(_('the plan would replace %s, the compiler this machine builds with; Kiln never replaces it'), $path));
            }
        }
    }

    /** Shared by every base under the prefix: the compilers of each read it. */
    public function configurationPath(): string
    {
        return $this->settings->path(BASE_PREFIX . COMPILER_CONFIGURATION);
    }

    public function configurationText(): string
    {
        $text = sprintf(CONFIGURATION_TEXT, BASE_PREFIX);
        // Which it would otherwise hide from the compilers that read this one.
        if (is_file('/etc/fpc.cfg')) {
            $text .= "#include /etc/fpc.cfg\n";
        }
        // What every program of a target needs, for the processor the compiler builds for:
        // after the machine's configuration, as the compiler searches the paths given last
        // first, and the machine's are the host's.
        foreach (targets() as $target) {
            if ($target->programOptions !== []) {
                $text .= '#ifdef CPU' . strtoupper($target->cpu) . "\n" . implode("\n", $target->programOptions) . "\n#endif\n";
            }
        }
        return $text;
    }

    /** @return list<string> every path the chosen steps would place */
    private function destinations(): array
    {
        $r = $this->request;
        $paths = [];
        foreach ($this->targets as $target) {
            array_push($paths, ...$target->destinations($r->install, $r->symbolicLink));
        }
        // The same text again replaces nothing of anyone's.
        if ($r->install && @file_get_contents($this->configurationPath()) !== $this->configurationText()) {
            $paths[] = $this->configurationPath();
        }
        if ($r->iphone) {
            $paths[] = $this->base . '/' . IPHONE_UNITS_TARGET;
        }
        if ($r->copyHeaders) {
            $paths[] = $this->base . '/' . HEADERS_TARGET;
        }
        // A compiler two targets share is placed once.
        return array_values(array_unique($paths));
    }

    /**
     * Refuses, before anything is built, to replace what the user put there: only what an
     * earlier installation by Kiln placed, unchanged since, is replaced without asking.
     */
    private function preflightDestinations(): void
    {
        $manifest = \Kiln\Helper\read_manifest($this->base);
        foreach ($this->destinations() as $path) {
            if (file_exists($path) || is_link($path)) {
                if (dirname($path) === $this->settings->path(LINK_DIRECTORY) && !is_link($path)) {
                    throw new Failure(sprintf(_('%s exists and is not a symbolic link; it was left alone'), $path));
                }
                if (!$this->request->replaceExisting && !\Kiln\Helper\installed_by_kiln($manifest, $path)) {
                    throw new Failure(sprintf(_('%s is already there (%s) and was not put there by Kiln; choose to replace existing files to replace it'),
                        $path, \Kiln\Helper\what_is_at($path)));
                }
            }
            for ($dir = dirname($path); $dir !== $this->base && strlen($dir) > strlen($this->base); $dir = dirname($dir)) {
                if ((file_exists($dir) || is_link($dir)) && (is_link($dir) || !is_dir($dir))) {
                    throw new Failure(sprintf(_('%s exists and is not a directory'), $dir));
                }
            }
        }
    }

    /** One job into a base at a time: the lock is held until the script ends. */
    private function takeJobLock(): void
    {
        $path = $this->base . '/' . \Kiln\Helper\STATE_DIRECTORY . '/' . \Kiln\Helper\JOB_LOCK_FILE;
        $lock = is_file($path) && !is_link($path) ? @fopen($path, 'r') : false;
        if ($lock === false) {
            return;
        }
        if (!flock($lock, LOCK_EX | LOCK_NB)) {
            fclose($lock);
            throw new Failure(sprintf(_('another installation into %s is running'), $this->base));
        }
        $this->jobLock = $lock;
    }

    /** A stage in a folder others could rename things in could be swapped under the helper. */
    private function checkTemporaryFolder(): void
    {
        $tmp = rtrim(sys_get_temp_dir(), '/') ?: '/';
        $prefix = '';
        foreach (explode('/', ltrim($tmp, '/')) as $part) {
            $prefix .= '/' . $part;
            $info = @stat($prefix);
            if ($info !== false && ($info['mode'] & 0002) !== 0 && ($info['mode'] & 01000) === 0) {
                throw new Failure(sprintf(_('the temporary folder %s can be changed by every user; set TMPDIR to a private folder'), $prefix));
            }
        }
    }

    /** Stages and checks of this user's earlier runs that were killed before they could clean up. */
    private function removeStaleWork(): void
    {
        $tmp = sys_get_temp_dir();
        foreach (glob($tmp . '/kiln-{stage,check,tree}-*', GLOB_BRACE | GLOB_ONLYDIR) ?: [] as $dir) {
            if (!preg_match('/-(\d+)-[0-9a-f]{16}\z/', $dir, $m) || is_link($dir) || @fileowner($dir) !== posix_geteuid()) {
                continue;
            }
            if ((int) $m[1] !== getmypid() && !posix_kill((int) $m[1], 0) && posix_get_last_error() === 3) {
                remove_tree($dir);
            }
        }
    }

    /** A private folder of this run under the temporary folder, proven to be ours. */
    public function makePrivateFolder(string $kind): string
    {
        $dir = sys_get_temp_dir() . '/kiln-' . $kind . '-' . getmypid() . '-' . bin2hex(random_bytes(8));
        Cleanup::addTree($dir);
        if (!@mkdir($dir, 0700)) {
            throw new Failure(sprintf(_('could not create a directory in %s'), sys_get_temp_dir()));
        }
        $info = @lstat($dir);
        if ($info === false || ($info['mode'] & 0170777) !== 0040700 || $info['uid'] !== posix_geteuid()) {
            throw new Failure(sprintf(_('the directory %s is not the private one just made'), $dir));
        }
        return $dir;
    }

    /** Root runs only a helper that nobody but root can change, nor the interpreter that runs it. */
    private function requireTrustedHelper(): void
    {
        $owners = [0];
        if ($this->settings->root !== '') {
            $owners[] = posix_geteuid();
        }
        foreach ([HELPER_SCRIPT, PHP_BINARY] as $path) {
            $reason = \Kiln\Helper\untrusted_reason((string) realpath($path) ?: $path, $owners);
            if ($reason !== null) {
                throw new Failure(sprintf(_('administrator rights are needed, and Kiln runs from a place others can change (%s); install Kiln with cmake --install, or run it as root'),
                    $reason));
            }
        }
    }

    private function validateDirectory(): void
    {
        $r = $this->request;
        $needsSources = $r->download || $r->install || $r->iphone || $r->copyHeaders;
        if (($r->uninstall || $r->setUpBase) && !$needsSources && $r->directory === '') {
            $this->directory = '';
            return;
        }
        if ($r->directory === '') {
            throw new Failure(_('no directory was given'));
        }
        $dir = $r->directory[0] === '/' ? $r->directory : getcwd() . '/' . $r->directory;
        $this->directory = rtrim($dir, '/') ?: '/';
        $d = $this->directory;
        if ($r->download) {
            if (is_dir($d . '/.git')) {
                return;
            }
            if (file_exists($d) && !is_dir($d)) {
                throw new Failure(sprintf(_('%s is not a directory'), $d));
            }
            if (is_dir($d) && count(scandir($d) ?: []) > 2) {
                throw new Failure(sprintf(_('%s is not empty and is not a source checkout; choose an empty or new directory'), $d));
            }
            $existing = $d;
            while (!file_exists($existing)) {
                $existing = dirname($existing);
            }
            if (!is_writable($existing)) {
                throw new Failure(sprintf(_('cannot write into %s'), $existing));
            }
            return;
        }
        if (!is_dir($d)) {
            throw new Failure(sprintf(_('the directory %s does not exist'), $d));
        }
        if ($r->install && !is_writable($d)) {
            throw new Failure(sprintf(_('cannot build in %s: it is not writable'), $d));
        }
    }

    private function findBaseCompiler(): string
    {
        $host = NATIVE_COMPILERS[strtolower(php_uname('m'))] ?? null;
        $names = array_values(array_unique(array_filter([$host, ...array_values(NATIVE_COMPILERS)])));
        foreach ($names as $name) {
            $path = $this->base . '/' . $name;
            if ($name !== $this->request->compilerTarget && is_file($path) && is_executable($path)) {
                return $path;
            }
        }
        throw new Failure(sprintf(_('the base installation %s holds no compiler to build with (looked for %s)'), $this->base, implode(', ', $names)));
    }

    /** $missing: the failure when it is not there, a format of its path. */
    private function requireSourceTree(string $relative, string $missing): void
    {
        $path = $this->directory . '/' . $relative;
        if (!is_dir($path)) {
            throw new Failure(sprintf($missing, $path));
        }
        $this->checkTree($path);
    }

    public function checkTree(string $path): void
    {
        try {
            \Kiln\Helper\check_tree($path);
        } catch (\Kiln\Helper\Failure $failure) {
            throw new Failure($failure->getMessage());
        }
    }


    /** Whether writing below $path needs root: the nearest existing directory decides. */
    public function pathNeedsPrivilege(string $path): bool
    {
        while (!file_exists($path) && $path !== '/' && $path !== '.') {
            $path = dirname($path);
        }
        return !$this->settings->writable($path);
    }

    public function treeNeedsPrivilege(string $target): bool
    {
        if ($this->pathNeedsPrivilege($target)) {
            return true;
        }
        if (!is_dir($target)) {
            return false;
        }
        $it = new \RecursiveIteratorIterator(
            new \RecursiveDirectoryIterator($target, \FilesystemIterator::SKIP_DOTS),
            \RecursiveIteratorIterator::SELF_FIRST
        );
        foreach ($it as $entry) {
            if ($entry->isDir() && !$entry->isLink() && !$this->settings->writable($entry->getPathname())) {
                return true;
            }
        }
        return false;
    }

    public function needsPrivilege(): bool
    {
        $r = $this->request;
        $installs = $r->install || $r->iphone || $r->copyHeaders || $r->uninstall;
        return ($this->baseSetUp !== null && $this->setUpNeedsPrivilege())
            || ($installs && $this->pathNeedsPrivilege($this->base))
            || ($r->symbolicLink && $this->pathNeedsPrivilege($this->settings->path(LINK_DIRECTORY)))
            || ($r->symbolicLink && $this->pathNeedsPrivilege($this->base . '/' . \Kiln\Helper\STATE_DIRECTORY));
    }

    private function requirePrivilegeTools(): void
    {
        $sudo = $this->settings->path(SUDO_PATH);
        if (!is_file($sudo) || !is_executable($sudo)) {
            throw new Failure(sprintf(_('administrator rights are needed but %s was not found'), $sudo));
        }
        $password = $this->request->password ?? '';
        if ($password === '') {
            throw new Failure(_('administrator rights are needed but no password was given'));
        }
        if (strpbrk($password, "\r\n") !== false) {
            throw new Failure(_('the password contains a line break, which sudo cannot read'));
        }
    }

    /** Runs a helper operation, as root through sudo when $privileged. */
    public function helper(bool $privileged, array $args): void
    {
        $started = false;
        $error = null;
        $argv = [PHP_BINARY, HELPER_SCRIPT, ...$args];
        $input = null;
        if ($privileged) {
            $this->requirePrivilegeTools();
            $argv = [$this->settings->path(SUDO_PATH), '-S', '-k', '-p', '', '--', ...$argv];
            $input = $this->request->password . "\n";
        }
        $status = run_tool($argv, null, $input, [], function (string $line) use (&$started, &$error): bool {
            // A sudo prompt, if one is printed at all, has no line end of its own.
            if (!$started && str_ends_with(rtrim($line), HELPER_STARTED)) {
                $started = true;
                return true;
            }
            if ($started && str_starts_with($line, 'error: ')) {
                $error = rtrim(substr($line, 7));
            }
            return false;
        });
        if (!$started) {
            throw new Failure($privileged ? _('the administrator password was not accepted') : _('the helper could not be started'));
        }
        if ($status !== 0) {
            throw new Failure($error ?? sprintf(_('the helper\'s %s ended with status %d'), $args[0], $status));
        }
    }

    /** Lands one transaction into the base through the helper; the first carries the base's setup. */
    public function land(string $name, array $entries, bool $privileged): void
    {
        if ($this->setUpPending) {
            $this->landSetUp($name, $entries, $privileged);
            return;
        }
        $this->helper($privileged, ['land', $this->base, $name, ...$this->landArguments($entries)]);
    }

    /** @return list<string> */
    private function landArguments(array $entries): array
    {
        $args = $this->request->replaceExisting ? ['--replace-existing'] : [];
        foreach ($entries as $entry) {
            array_push($args, ...$entry);
        }
        return $args;
    }

    /**
     * Lands the base's links and what the installation $name places, in one transaction:
     * a failure or an interruption leaves neither. With no $name, the links alone.
     */
    private function landSetUp(?string $name, array $entries, bool $privileged): void
    {
        $links = $this->baseSetUp->entries();
        $args = $this->baseSetUp->helperArguments($links);
        if ($name !== null) {
            array_push($args, 'land', $name, ...$this->landArguments($entries));
        }
        $this->helper($privileged || $this->setUpNeedsPrivilege(), $args);
        $this->setUpPending = false;
        foreach ($links as [, $from, $to]) {
            say('  ' . $to . ' -> ' . $from);
        }
        // From now on the base's own compiler, the packaged one under the base's name.
        if ($this->baseCompiler === $this->baseSetUp->packaged->compilerPath()) {
            $this->baseCompiler = $this->baseSetUp->compilerPath();
        }
        $this->takeJobLock();
    }

    /** The base Kiln set up goes with the last of what was installed into it. */
    public function removeSetUpBaseIfLast(): void
    {
        $privileged = $this->needsPrivilege();
        $setUp = \Kiln\Helper\SET_UP_NAME;
        if (array_keys(\Kiln\Helper\read_manifest($this->base)) === [$setUp]) {
            $this->helper($privileged || $this->pathNeedsPrivilege($this->settings->path(LINK_DIRECTORY)),
                ['uninstall', $this->base, $setUp]);
            say('  ' . sprintf(_('The base installation %s that Kiln set up from the packaged Free Pascal is removed with it.'), $this->base));
        }
    }

    /** Plans the base's setup, or finds the base there already and leaves it as it is. */
    private function planBaseSetUp(): void
    {
        $r = $this->request;
        if (!$r->setUpBase) {
            return;
        }
        if ($r->uninstall) {
            throw new Failure(_('setting up the base cannot be combined with removing the compiler'));
        }
        // What an interrupted transaction left is undone or completed first; then the step looks again.
        $interrupted = is_file($this->base . '/' . \Kiln\Helper\STATE_DIRECTORY . '/' . \Kiln\Helper\JOURNAL_FILE);
        if (base_is_there($this->base) && !$interrupted) {
            say(sprintf(_('The base installation %s is there already; it is not set up again.'), $this->base));
            return;
        }
        $packaged = find_packaged_fpc($this->settings, $r->baseVersion, $lookedIn);
        if ($packaged === null && $interrupted) {
            return;
        }
        $packaged ??= throw new Failure(sprintf(_('there is no packaged Free Pascal %s to set up the base installation %s from (looked in %s); install it first (Debian: apt install fpc)'),
            $r->baseVersion, $this->base, implode(_(' and '), $lookedIn)));
        $this->baseSetUp = new BaseSetUp($this->base, $packaged, $this->settings->path(LINK_DIRECTORY . '/' . \Kiln\Helper\DRIVER_NAME));
        $this->setUpPending = true;
    }

    private function setUpNeedsPrivilege(): bool
    {
        return $this->pathNeedsPrivilege($this->base)
            || ($this->baseSetUp->linksDriver() && $this->pathNeedsPrivilege($this->settings->path(LINK_DIRECTORY)));
    }

    /**
     * The setup's step: everything the helper will hold its links to is checked before any
     * build, and nothing changes; they land with the job's first installation into the base.
     */
    private function checkSetUp(): void
    {
        // As the next run finds it when an interrupted setup was completed.
        if (base_is_there($this->base)) {
            say('  ' . sprintf(_('The base installation %s is there already; it is not set up again.'), $this->base));
            $this->setUpPending = false;
            if ($this->request->install) {
                $this->baseCompiler = $this->findBaseCompiler();
            }
            $this->takeJobLock();
            return;
        }
        $this->baseSetUp->check($this->settings, $this->needsPrivilege());
        say('  ' . _('The setup is allowed; nothing changes until its links land together with what the job installs, in one transaction.'));
    }

    /** The Debian package of the base compiler, unless the sources are a checkout to update. */
    private function debianSourcesOfBase(): ?DebianOrigin
    {
        if (is_dir($this->directory . '/.git')) {
            return null;
        }
        $compiler = $this->existingBaseCompiler();
        return $compiler === null ? null : debian_origin($compiler);
    }

    private function existingBaseCompiler(): ?string
    {
        if ($this->setUpPending) {
            return $this->baseSetUp->packaged->compilerPath();
        }
        try {
            return $this->baseCompiler ?? $this->findBaseCompiler();
        } catch (Failure) {
            return null;
        }
    }

    private function download(): void
    {
        $env = ['GIT_TERMINAL_PROMPT' => '0'];
        if ($this->debianSources !== null) {
            $o = $this->debianSources;
            say('  ' . sprintf(_('The base compiler is Debian\'s Free Pascal %s (package %s), so its source package %s %s is downloaded with apt-get.'),
                $o->version, $o->package, $o->sourcePackage, $o->sourceVersion));
            fetch_debian_source($o, $this->directory, $this->settings->path('/etc/apt'), $this->settings->sourceCache);
            $this->checkDownloadedVersion();
            return;
        }
        if (is_dir($this->directory . '/.git')) {
            $status = run_tool([$this->git, '-C', $this->directory, 'pull', '--ff-only'], null, null, $env);
            $failed = _('git failed while updating the sources (status %d)');
        } else {
            say('  ' . sprintf(_('The base compiler is not Debian\'s packaged Free Pascal, so the sources are cloned from %s.'), $this->settings->repository));
            $status = run_tool([$this->git, 'clone', '--', $this->settings->repository, $this->directory], null, null, $env);
            $failed = _('git failed while downloading the sources (status %d)');
        }
        if ($status !== 0) {
            throw new Failure(sprintf($failed, $status));
        }
        $this->checkDownloadedVersion();
    }

    /** Sources of another version than the base's compiler are never built into the base. */
    private function checkDownloadedVersion(): void
    {
        $compiler = $this->existingBaseCompiler();
        $mismatch = $compiler === null ? null : version_mismatch($this->directory, $compiler, $this->base, $this->request->install);
        if ($mismatch !== null && $this->request->install) {
            throw new Failure($mismatch);
        }
        if ($mismatch !== null) {
            say('  ' . sprintf(_('Note: %s.'), $mismatch));
        }
    }

    /** The directory has generated Makefiles, or only their sources and fpcmake to make them. */
    private function findMakefiles(): void
    {
        $this->fpcmake = null;
        if (is_file($this->directory . '/Makefile')) {
            return;
        }
        if (!is_file($this->directory . '/Makefile.fpc')) {
            throw new Failure(sprintf(_('there is no Makefile in %s; is it the compiler source directory?'), $this->directory));
        }
        $this->fpcmake = find_tool('fpcmake') ?? throw new Failure(sprintf(_('%s has no generated Makefiles and fpcmake, which makes them, was not found; install the Debian package fp-utils'),
            $this->directory));
    }

    private function generateMakefiles(): void
    {
        say('  ' . sprintf(_('Generating the Makefiles with %s.'), $this->fpcmake));
        generate_makefiles($this->fpcmake, $this->directory, processor_count());
    }

    /** $missing: the failure when the tree is not there, a format of its path. */
    private function copyStep(string $from, string $to, string $missing): void
    {
        $source = $this->directory . '/' . $from;
        if (!is_dir($source)) {
            throw new Failure(sprintf($missing, $source));
        }
        $target = $this->base . '/' . $to;
        $this->checkTree($source);
        $this->land(basename($to), [['tree', $source, $target]], $this->treeNeedsPrivilege($target));
    }
}
