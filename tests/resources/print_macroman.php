<?php
// Prints the install script's Mac OS Roman mapping for bytes 0x80 to 0xFF, one code
// point per line in four hex digits, so the application's table can be compared with it.

declare(strict_types=1);

require __DIR__ . '/../../resources/install.php';

foreach (array_slice(\Kiln\Install\macroman_table(), 0x80) as $codePoint) {
    printf("%04X\n", $codePoint);
}
