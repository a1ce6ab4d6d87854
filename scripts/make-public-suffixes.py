#!/usr/bin/env python3
"""Writes extension/public-suffixes.js from Debian's publicsuffix list.

The extension's windows show which registrable domain (the part a registrant
controls, "example.co.uk" of "login.example.co.uk") asks them, so that a host
like "bank.example.org.evil.test" reads as "evil.test". The browser keeps its
own copy of the list but gives extensions no way to ask it, so the windows
carry one: the rules of /usr/share/publicsuffix/public_suffix_list.dat (both
its ICANN and its private section, as browsers use both for a site's
identity), with Unicode rules in the ASCII form the URL parser gives hosts.

Run it again when the publicsuffix package is updated:
    python3 scripts/make-public-suffixes.py [LIST] [OUT]
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LIST = '/usr/share/publicsuffix/public_suffix_list.dat'
OUT = os.path.join(HERE, '..', 'extension', 'public-suffixes.js')


def ascii_label(label):
    if label in ('*', '') or label.isascii():
        return label.lower()
    try:
        import idna  # UTS #46 without transitional mapping, as the URL parser does
        return idna.encode(label, uts46=True, transitional=False).decode('ascii')
    except ImportError:
        return label.encode('idna').decode('ascii')


def ascii_rule(rule):
    bang = rule.startswith('!')
    labels = [ascii_label(x) for x in rule.lstrip('!').split('.')]
    return ('!' if bang else '') + '.'.join(labels)


def package_version():
    try:
        out = subprocess.run(['dpkg-query', '-W', '-f=${Version}', 'publicsuffix'],
                             capture_output=True, text=True, check=True).stdout
        return out.strip() or 'unknown'
    except (OSError, subprocess.CalledProcessError):
        return 'unknown'


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else LIST
    out = sys.argv[2] if len(sys.argv) > 2 else OUT
    rules = []
    seen = set()
    with open(src, encoding='utf-8') as f:
        for line in f:
            # A rule is the line's first word; comments start with "//".
            word = line.split()[0] if line.split() else ''
            if not word or word.startswith('//'):
                continue
            rule = ascii_rule(word)
            if rule not in seen:
                seen.add(rule)
                rules.append(rule)
    if len(rules) < 1000:
        sys.exit(f'{src}: only {len(rules)} rules, not the public suffix list')
    # 100 rules a line keeps the file diffable without a line per rule.
    lines = [' '.join(rules[i:i + 100]) for i in range(0, len(rules), 100)]
    body = ',\n'.join(f"  '{x}'" for x in lines)
    text = (
        '// The public suffix rules, one word each, "*." for a wildcard and "!" for an\n'
        "// exception. Made by scripts/make-public-suffixes.py from Debian's publicsuffix\n"
        f'// {package_version()}; run it again rather than edit this file.\n'
        '// The list is the Mozilla Foundation\'s, under the Mozilla Public License 2.0\n'
        '// (https://mozilla.org/MPL/2.0/).\n'
        "'use strict';\n\n"
        'globalThis.OrvexPublicSuffixes = [\n'
        f'{body},\n'
        "].join(' ');\n"
    )
    with open(out, 'w', encoding='utf-8') as f:
        f.write(text)
    print(f'{out}: {len(rules)} rules')


if __name__ == '__main__':
    main()
