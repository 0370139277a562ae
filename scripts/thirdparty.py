#!/usr/bin/env python3
"""What the release's binary files link in, from their link maps: the third-party notices and the
CycloneDX SBOM (scripts/release.sh runs both).

  thirdparty.py notices --bundle B --maps M --project DIR... --zig-version V --out NOTICES --linked JSON
      Reads the link map of every file in B's platform folders (M/build-<folder>/linkmaps/<file>.map),
      names each object the linker took from outside the project (an archive member or a start
      file), looks it up in res/thirdparty/objects.txt and writes the notices: per file, what it
      links in and under which licence, then the notices of those licences. An object the table
      does not cover, or a platform file without a map, is an error: nothing slips in unlisted.
  thirdparty.py sbom --bundle B --linked JSON --version V --epoch E --buildinfo F --zig-pin P --out BOM
      Writes a CycloneDX 1.5 JSON SBOM: every file of B with its SHA-256 (the SBOM itself and
      SHA256SUMS, which lists it, aside), the components linked into each with their versions
      and licences, and the build's tools (BUILDINFO's Debian packages and the Zig pin).
"""
import argparse
import fnmatch
import hashlib
import json
import os
import re
import subprocess
import sys
import textwrap
import uuid

TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLES = os.path.join(TREE, "res", "thirdparty")
PLATFORM_FOLDER = re.compile(r"^(windows|linux|macos)-")
# GNU ld: "LOAD <object>" for every input, "<archive>(<member>)" for what it took from archives;
# lld: "<object>:(<section>)" and "<archive>(<member>):(<section>)".
ARCHIVE_MEMBER = re.compile(r"(/[^\s()]+?\.(?:a|lib))\(([^()\s]+)\)")
GNU_LOAD = re.compile(r"^LOAD (\S+)$", re.M)
LLD_OBJECT = re.compile(r"(?:^|\s)([^\s()]+?\.(?:o|obj|res|def)):\(", re.M)
SHARED = re.compile(r"\.so(\.[0-9]+)*$|\.dll$")


def fail(message):
    print("thirdparty.py: " + message, file=sys.stderr)
    sys.exit(1)


def read_table(name, columns):
    rows = []
    with open(os.path.join(TABLES, name), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = [field.strip() for field in line.split("|")] if "|" in line else line.split()
            if len(fields) != columns:
                fail(f"res/thirdparty/{name}:{number}: {columns} fields expected: {line}")
            rows.append(fields)
    return rows


def components():
    table = {}
    for key, name, licence, notice in read_table("components.txt", 4):
        if not os.path.isfile(os.path.join(TABLES, "notices", notice)):
            fail(f"component {key}: no notices/{notice}")
        table[key] = {"key": key, "name": name, "licence": licence, "notice": notice}
    return table


def object_rules(known):
    rules = []
    for origin, archive, member, key in read_table("objects.txt", 4):
        if key not in known:
            fail(f"objects.txt names the unknown component {key}")
        rules.append((origin, archive, member, key))
    return rules


def map_inputs(text):
    """(path, member) of every input the map shows; member None for a plain object."""
    inputs = set()
    for archive, member in ARCHIVE_MEMBER.findall(text):
        inputs.add((archive, os.path.basename(member)))
    for path in GNU_LOAD.findall(text) + LLD_OBJECT.findall(text):
        if path.endswith((".a", ".lib")) or SHARED.search(path) or path.startswith("<"):
            continue
        inputs.add((path, None))
    return inputs


def debian_packages(paths):
    """Debian package ("name:arch") of each path dpkg knows (also under its /usr-merged name)."""
    found = {}
    candidates = {}
    for path in paths:
        real = os.path.realpath(path)
        for name in {real, re.sub(r"^/usr", "", real), path}:
            candidates.setdefault(name, set()).add(path)
    result = subprocess.run(["dpkg-query", "-S"] + sorted(candidates), capture_output=True, text=True)
    for line in result.stdout.splitlines():
        packages, _, name = line.partition(": ")
        for path in candidates.get(name, ()):
            found.setdefault(path, packages.split(",")[0].strip())
    return found


VERSIONS = {}


def package_version(package):
    if package not in VERSIONS:
        VERSIONS[package] = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                                           capture_output=True, text=True, check=True).stdout.strip()
    return VERSIONS[package]


def notices(arguments):
    known = components()
    rules = object_rules(known)
    project = [os.path.realpath(p) for p in arguments.project]
    files = []
    for folder in sorted(os.listdir(arguments.bundle)):
        if PLATFORM_FOLDER.match(folder) and os.path.isdir(os.path.join(arguments.bundle, folder)):
            for name in sorted(os.listdir(os.path.join(arguments.bundle, folder))):
                files.append((folder, name))
    if not files:
        fail(f"no platform file in {arguments.bundle}")
    maps = {}
    for folder, name in files:
        path = os.path.join(arguments.maps, f"build-{folder}", "linkmaps", name + ".map")
        if not os.path.isfile(path):
            fail(f"{folder}/{name} has no link map ({path}): every shipped file is linked with one")
        with open(path, encoding="utf-8", errors="replace") as f:
            maps[(folder, name)] = map_inputs(f.read())
    outside = {path for inputs in maps.values() for path, _ in inputs
               if os.path.isabs(path) and not any(os.path.realpath(path).startswith(p + os.sep) for p in project)}
    packages = debian_packages(outside)
    linked = {}
    uncovered = []
    for (folder, name), inputs in maps.items():
        entries = {}
        for path, member in sorted(inputs, key=lambda i: (i[0], i[1] or "")):
            if path not in outside:
                continue
            package = packages.get(path)
            origin = "debian" if package else "zig" if "zig-cache" in path.split(os.sep) else None
            archive = os.path.basename(path) if member else "-"
            unit = member or os.path.basename(path)
            key = next((k for o, a, m, k in rules
                        if o == origin and a == archive and fnmatch.fnmatchcase(unit, m)), None)
            if origin is None or key is None:
                uncovered.append(f"{origin or 'unknown'} {archive} {unit}    ({folder}/{name}: {path})")
                continue
            version = package_version(package) if package else arguments.zig_version
            source = f"Debian {package} {version}" if package else f"Zig {arguments.zig_version}"
            entry = entries.setdefault((key, source), {"component": key, "origin": origin,
                                                        "package": package, "version": version,
                                                        "objects": set()})
            entry["objects"].add(f"{archive}({unit})" if member else unit)
        linked[f"{folder}/{name}"] = [dict(e, objects=sorted(e["objects"]))
                                      for _, e in sorted(entries.items())]
    if uncovered:
        fail("the link took objects that res/thirdparty/objects.txt does not cover; list each under"
             " its component (origin archive member component):\n  " + "\n  ".join(sorted(set(uncovered))))
    with open(arguments.linked, "w", encoding="utf-8") as f:
        json.dump({"components": known, "files": linked}, f, indent=1, sort_keys=True)
    with open(arguments.out, "w", encoding="utf-8") as f:
        f.write(render_notices(known, linked))


def render_notices(known, linked):
    out = ["TQJDBCAuth03: third-party notices", "",
           textwrap.fill("The release's binary files link in, statically, parts of the runtimes of the "
                         "compilers that built them. This file lists, for each file, what its link map "
                         "shows the linker took (archive members and start files), from which package, "
                         "under which licence; then the notices those licences ask a binary distribution "
                         "to carry. TQJDBCAuth03.jar holds the same files under com/tarqo/util/native/. "
                         "The project's own code is under the Apache License 2.0 (LICENSE, NOTICE). "
                         "The Linux files also load, at run time, the system's own libraries (glibc or "
                         "musl, MIT Kerberos), which they do not contain.", 96), ""]
    used = set()
    for path, entries in linked.items():
        out.append(f"== {path}")
        if not entries:
            out.append("   nothing beyond the project's own code")
        for entry in entries:
            component = known[entry["component"]]
            used.add(entry["component"])
            source = (f"from Debian package {entry['package']} {entry['version']}" if entry["package"]
                      else f"built by the pinned Zig {entry['version']} from the sources it carries")
            out.append(f"   {component['name']}: {component['licence']}")
            out.append(f"      {source}:")
            out.extend(textwrap.wrap(" ".join(entry["objects"]), 96, initial_indent="      ",
                                     subsequent_indent="      ", break_on_hyphens=False))
        out.append("")
    out.append("== The notices")
    for key in sorted(used):
        component = known[key]
        with open(os.path.join(TABLES, "notices", component["notice"]), encoding="utf-8") as f:
            text = f.read().rstrip("\n")
        out += ["", "-" * 96, f"{component['name']} ({component['licence']})", "-" * 96, "", text]
    return "\n".join(out) + "\n"


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def licence_choice(licence):
    if re.fullmatch(r"[A-Za-z0-9.+-]+", licence) and not licence.startswith("LicenseRef"):
        return [{"license": {"id": licence}}]
    if re.search(r" (WITH|AND|OR) ", licence):
        return [{"expression": licence}]
    return [{"license": {"name": licence}}]


def purl_deb(package, version):
    name, _, arch = package.partition(":")
    quoted = name.replace("+", "%2B")
    return f"pkg:deb/debian/{quoted}@{version.replace('+', '%2B')}?arch={arch or 'all'}&distro=debian-12"


def sbom(arguments):
    with open(arguments.linked, encoding="utf-8") as f:
        linked = json.load(f)
    known = linked["components"]
    version = arguments.version
    main_ref = f"pkg:maven/com.tarqo/tqjdbcauth03@{version}?type=jar"
    skip = {os.path.basename(arguments.out), "SHA256SUMS", "SHA256SUMS.asc"}
    shipped = []
    for folder, _, names in os.walk(arguments.bundle):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), arguments.bundle)
            if path not in skip:
                shipped.append(path)
    shipped.sort()
    library_refs = {}
    components_out = []
    for path in shipped:
        component = {"type": "file", "bom-ref": f"file:{path}", "name": path,
                     "hashes": [{"alg": "SHA-256", "content": sha256(os.path.join(arguments.bundle, path))}]}
        if path == "TQJDBCAuth03.jar":
            component.update({"type": "library", "group": "com.tarqo", "name": "tqjdbcauth03",
                              "version": version, "purl": main_ref.replace("?type=jar", ""),
                              "licenses": [{"license": {"id": "Apache-2.0"}}],
                              "description": "TQJDBCAuth03.jar: the Java class, its loader and every platform file"})
        elif PLATFORM_FOLDER.match(path):
            component["licenses"] = [{"license": {"id": "Apache-2.0"}}]
        components_out.append(component)
    dependencies = []
    for path, entries in sorted(linked["files"].items()):
        refs = []
        for entry in entries:
            meta = known[entry["component"]]
            origin = entry["package"] or f"zig-{entry['version']}"
            ref = f"linked:{entry['component']}@{origin}"
            refs.append(ref)
            if ref in library_refs:
                continue
            library = {"type": "library", "bom-ref": ref, "name": meta["name"], "version": entry["version"],
                       "licenses": licence_choice(meta["licence"]),
                       "description": ("Debian package " + entry["package"]) if entry["package"]
                       else f"as the pinned Zig {entry['version']} brings it ({arguments.zig_pin})"}
            if entry["package"]:
                library["purl"] = purl_deb(entry["package"], entry["version"])
            library_refs[ref] = library
        dependencies.append({"ref": f"file:{path}", "dependsOn": sorted(set(refs))})
    components_out += [library_refs[ref] for ref in sorted(library_refs)]
    dependencies.append({"ref": "file:TQJDBCAuth03.jar",
                         "dependsOn": sorted(f"file:{path}" for path in linked["files"])})
    for ref in sorted(library_refs):
        dependencies.append({"ref": ref, "dependsOn": []})
    tools = []
    with open(arguments.buildinfo, encoding="utf-8") as f:
        listing = False
        for line in f:
            if line.startswith("Debian packages:"):
                listing = True
            elif listing and line.startswith("  "):
                package, package_version_ = line.split()
                tools.append({"type": "application", "name": package.split(":")[0],
                              "version": package_version_, "purl": purl_deb(package, package_version_)})
    zig_package, zig_integrity = arguments.zig_pin.split()[:2]
    tools.append({"type": "application", "name": "zig", "version": zig_package.rsplit("@", 1)[1],
                  "description": f"npm package {zig_package}, {zig_integrity}",
                  "hashes": [{"alg": "SHA-256", "content": arguments.zig_pin.split("zig-sha256=")[1]}]})
    identity = hashlib.sha256("".join(c["hashes"][0]["content"] for c in components_out if "hashes" in c
                                      and c["type"] in ("file", "library")).encode()).hexdigest()
    bom = {
        "bomFormat": "CycloneDX", "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, main_ref + '#' + identity)}",
        "version": 1,
        "metadata": {
            "timestamp": subprocess.run(["date", "-u", "-d", f"@{arguments.epoch}", "+%Y-%m-%dT%H:%M:%SZ"],
                                        capture_output=True, text=True, check=True).stdout.strip(),
            "tools": {"components": tools},
            "component": {"type": "library", "bom-ref": main_ref, "group": "com.tarqo", "name": "TQJDBCAuth03",
                          "version": version, "purl": main_ref.replace("?type=jar", ""),
                          "licenses": [{"license": {"id": "Apache-2.0"}}],
                          "supplier": {"name": "Tarqo"}},
        },
        "components": components_out,
        "dependencies": [{"ref": main_ref, "dependsOn": [f"file:{p}" for p in shipped]}] + dependencies,
    }
    with open(arguments.out, "w", encoding="utf-8") as f:
        json.dump(bom, f, indent=1, sort_keys=False)
        f.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    n = commands.add_parser("notices")
    n.add_argument("--bundle", required=True)
    n.add_argument("--maps", required=True)
    n.add_argument("--project", action="append", default=[])
    n.add_argument("--zig-version", required=True)
    n.add_argument("--out", required=True)
    n.add_argument("--linked", required=True)
    s = commands.add_parser("sbom")
    for option in ("--bundle", "--linked", "--version", "--epoch", "--buildinfo", "--zig-pin", "--out"):
        s.add_argument(option, required=True)
    arguments = parser.parse_args()
    if arguments.command == "notices":
        notices(arguments)
    else:
        sbom(arguments)


if __name__ == "__main__":
    main()
