<?php
// The version check: the program asks it at every start as
//   GET /vtr/fw/vercheck.php?dev=<device>&ver=<YYYY.MM.DD>
// and takes a 200 answer's body as the build that replaces it. Anything but
// an offer is a plain 404: the program tells no causes apart, and whoever
// probes this address learns nothing from the answer. An offer's body is
// sent by nginx (X-Accel-Redirect), from the release folder this script runs
// from: HEAD, Range and sendfile are nginx's, and the build always belongs
// to the version read here, even when another release is switched in
// meanwhile.

// No warning or error text may ever reach a body that becomes a program.
ini_set('display_errors', '0');
ini_set('log_errors', '0');
error_reporting(0);

// The devices that have a build, each with the folder its published build
// lies in, relative to the release's vtr/. Nothing of the request names a
// file: it only selects a key here. scripts/publish.sh writes the device id
// (cmake/device_id.txt) in place of @DEVICE@.
const PUBLISHED = [
    '@DEVICE@' => 'download',
];
// Beside it, after a change of signing key, a bridge: an older build signed
// by the key that was replaced, which pins both keys. A build older than the
// bridge pins the old key alone and would refuse the published build; it is
// offered the bridge, which then takes the published build.
const BRIDGES = [
    '@DEVICE@' => 'fw/bridge',
];
// The build's file name, which publish.sh writes in place of @EXE@ from
// cmake/program_name.txt.
const BUILD_FILE = '@EXE@';

function no_offer(): void {
    http_response_code(404);
    header('Content-Type: text/plain');
    header('Cache-Control: no-store');
    exit;
}

set_error_handler(function () { no_offer(); });

// HEAD answers as GET does; nginx leaves out the body.
if (!in_array($_SERVER['REQUEST_METHOD'] ?? '', ['GET', 'HEAD'], true)) {
    no_offer();
}
// The raw query, as the program writes it and nothing else: PHP's own
// parser would take the last of repeated parameters and mend odd ones.
$query = $_SERVER['QUERY_STRING'] ?? '';
if (!is_string($query) ||
    preg_match('/\Adev=([A-Z0-9_]{1,32})&ver=([0-9]{4}\.[0-9]{2}\.[0-9]{2})\z/', $query, $m) !== 1) {
    no_offer();
}
$device = $m[1];
$asked = $m[2];
if (!array_key_exists($device, PUBLISHED)) {
    no_offer();
}
// The version a folder of the release holds, or null. A missing file is no
// error (the handler above would end the request): most releases hold no
// bridge.
function version_in(string $folder): ?string {
    $path = dirname(__DIR__) . '/' . $folder . '/VERSION';
    $text = is_file($path) ? @file_get_contents($path) : false;
    if (!is_string($text) ||
        preg_match('/\A([0-9]{4}\.[0-9]{2}\.[0-9]{2})\n?\z/', $text, $v) !== 1) {
        return null;
    }
    return $v[1];
}

$folder = PUBLISHED[$device];
$published = version_in($folder);
if ($published === null) {
    no_offer();
}
// Both are YYYY.MM.DD, so their order as text is their order in time. Only a
// strictly newer build is offered: the same version would restart the
// program with itself, an older one would take it back.
if (strcmp($published, $asked) <= 0) {
    no_offer();
}
// The bridge only where it is older than the published build and newer
// than the one that asks; anything else about it is ignored.
if (array_key_exists($device, BRIDGES)) {
    $bridge = version_in(BRIDGES[$device]);
    if ($bridge !== null && strcmp($bridge, $published) < 0 && strcmp($asked, $bridge) < 0) {
        $folder = BRIDGES[$device];
    }
}
// The release folder this script lies in, as nginx resolved it for this
// request: RELEASES/<name>/vtr/fw/. nginx serves RELEASES/ internally as
// /releases/.
$release = dirname(__DIR__, 2);
$name = basename($release);
if (basename(dirname($release)) !== 'releases' ||
    preg_match('/\A[A-Za-z0-9][A-Za-z0-9._-]*\z/', $name) !== 1) {
    no_offer();
}
$size = @filesize(dirname(__DIR__) . '/' . $folder . '/' . BUILD_FILE);
if ($size === false || $size <= 0) {
    no_offer();
}
header('Content-Type: application/octet-stream');
header('Cache-Control: no-store');
header('Content-Disposition: attachment; filename="' . BUILD_FILE . '"');
header('X-Accel-Redirect: /releases/' . $name . '/vtr/' . $folder . '/' . BUILD_FILE);
