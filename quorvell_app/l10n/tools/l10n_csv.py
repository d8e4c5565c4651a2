#!/usr/bin/env python3
"""Writes each language of the localized-text catalogue as a CSV file for
review: key, English, translation, one row per text (plural forms as
key.form), the texts as the catalogue resolves them (repeated members and
Brazilian Portuguese inheritance applied). Invisible characters are written as
\\uXXXX escapes so a reviewer sees them.

    l10n_csv.py --data quorvell_app/l10n/data --out /tmp/l10n-csv [--lang fr ...]
"""
import argparse
import csv
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location('l10n_gen', os.path.join(HERE, 'l10n_gen.py'))
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)


def visible(text):
    return gen.INVISIBLE.sub(lambda m: '\\u%04x' % ord(m.group(0)), text)


def rows(cat, lang):
    for key, e in cat.en.items():
        english = cat.english_value(key)
        value = cat.resolved[lang][key]
        if isinstance(english, str):
            yield key, english, value
            continue
        for form in gen.FORMS:
            if form in value:
                yield f'{key}.{form}', english.get(form, english['other']), value[form]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--data', required=True)
    ap.add_argument('--out', required=True, help='folder for the CSV files')
    ap.add_argument('--lang', action='append', choices=[l for l in gen.LANGS if l != 'en'],
                    help='a language to write (repeatable; all but English by default)')
    args = ap.parse_args()

    lint = gen.Lint()
    cat = gen.Catalogue(args.data, lint)
    cat.check_metadata()
    cat.check_languages()
    cat.resolve()
    if lint.errors:
        print('\n'.join('error: ' + e for e in lint.errors), file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    for lang in args.lang or [l for l in gen.LANGS if l != 'en']:
        path = os.path.join(args.out, f'{lang}.csv')
        with open(path, 'w', encoding='utf-8', newline='') as f:
            w = csv.writer(f)
            w.writerow(['key', 'en', lang])
            n = 0
            for key, english, text in rows(cat, lang):
                w.writerow([key, visible(english), visible(text)])
                n += 1
        print(f'{path}: {n} rows')
    return 0


if __name__ == '__main__':
    sys.exit(main())
