#!/usr/bin/env python3
"""Checks the localized-text data and generates the compiled-in catalogue.

Reads data/*.json (en.json holds every key with its metadata, the other
language files hold key -> text or plural forms) and writes:
  app_localizations.h            the catalogue class, one accessor per member
  app_localizations_members.cpp  the accessor bodies
  app_localizations_tables.cpp   text pool, pre-split segments, per-language slots
  screen_text_bindings.h/.cpp    screen texts bound to key ids

Lint findings that are errors stop the build; a text that a language lacks is
one of them (every language carries every key).
"""
import argparse
import collections
import json
import os
import re
import sys

LANGS = ['de', 'en', 'es', 'fr', 'pt', 'pt_BR', 'ru', 'uk']  # catalogue order
FORMS = ['one', 'few', 'many', 'other']
PARAM_TYPES = {'text', 'integer'}
PLACEHOLDER = re.compile(r'\{(\w+)\}')
MAC_TOKENS = ['Cmd ', '⌘', '⌥', 'Finder', 'System Settings']
NONE = 0xFFFFFFFF
CXX_KEYWORDS = {
    'alignas', 'alignof', 'and', 'asm', 'auto', 'bool', 'break', 'case', 'catch', 'char', 'class', 'concept',
    'const', 'consteval', 'constexpr', 'constinit', 'continue', 'decltype', 'default', 'delete', 'do', 'double',
    'else', 'enum', 'explicit', 'export', 'extern', 'false', 'float', 'for', 'friend', 'goto', 'if', 'inline',
    'int', 'long', 'mutable', 'namespace', 'new', 'noexcept', 'not', 'nullptr', 'operator', 'or', 'private',
    'protected', 'public', 'register', 'requires', 'return', 'short', 'signed', 'sizeof', 'static', 'struct',
    'switch', 'template', 'this', 'throw', 'true', 'try', 'typedef', 'typeid', 'typename', 'union', 'unsigned',
    'using', 'virtual', 'void', 'volatile', 'while', 'xor',
    # members of the catalogue class itself
    'text', 'englishText', 'keyName', 'localeName', 'language', 'platform',
}


def cxx_name(key):
    """The C++ name of a member: the key itself, with a trailing underscore
    where the key is a C++ keyword (\"delete\" becomes delete_())."""
    return key + '_' if key in CXX_KEYWORDS else key


class Lint:
    def __init__(self):
        self.errors = []
        self.notes = []

    def error(self, msg):
        self.errors.append(msg)

    def note(self, msg):
        self.notes.append(msg)


# Characters a reviewer cannot see: they are written as \\u escapes in the data.
INVISIBLE = re.compile('[\u0000-\u0009\u000b-\u001f\u007f-\u00a0\u00ad\u034f\u061c\u115f\u1160'
                       '\u17b4\u17b5\u180e\u2000-\u200f\u2028-\u202f\u205f-\u206f\u3000\ufeff\ufff9-\ufffb]')


def load(path, lint=None):
    with open(path, encoding='utf-8') as f:
        raw = f.read()
    if lint is not None:
        for n, line in enumerate(raw.split('\n'), 1):
            m = INVISIBLE.search(line)
            if m:
                lint.error(f'{os.path.basename(path)}:{n}: invisible character U+{ord(m.group(0)):04X} '
                           'written as itself; write it as an escape')
    return json.loads(raw, object_pairs_hook=collections.OrderedDict)


def texts_of(value):
    """(form, text) pairs of a constant text or a plural table."""
    if isinstance(value, str):
        return [(None, value)]
    return [(f, value[f]) for f in FORMS if f in value]


class Catalogue:
    def __init__(self, data_dir, lint):
        self.lint = lint
        self.en = load(os.path.join(data_dir, 'en.json'), lint)
        self.tables = {}
        for lang in LANGS:
            if lang != 'en':
                self.tables[lang] = load(os.path.join(data_dir, lang + '.json'), lint)
        self.fixed = load(os.path.join(data_dir, 'fixed_texts.json'), lint)
        self.bindings = load(os.path.join(data_dir, 'screen_bindings.json'), lint)
        self.platform = load(os.path.join(data_dir, 'platform_variants.json'), lint)
        self.resolved = {}
        self.missing = {lang: [] for lang in LANGS}

    # ---- metadata -------------------------------------------------------
    def english_value(self, key):
        e = self.en[key]
        return e['forms'] if 'forms' in e else e['text']

    def check_metadata(self):
        L = self.lint
        for key, e in self.en.items():
            if not re.fullmatch(r'[a-z][A-Za-z0-9]*', key):
                L.error(f'en: key "{key}" is not lower camel case')
            params = e.get('params', {})
            for name, kind in params.items():
                if kind not in PARAM_TYPES:
                    L.error(f'en: {key}: parameter {name} has unknown type {kind}')
            if 'forms' in e:
                if e.get('plural') not in params or params[e['plural']] != 'integer':
                    L.error(f'en: {key}: a plural key needs an integer count parameter')
                if 'text' in e:
                    L.error(f'en: {key}: both a text and plural forms')
                if 'one' not in e['forms'] or 'other' not in e['forms'] or set(e['forms']) - set(FORMS):
                    L.error(f'en: {key}: plural key without one and other forms, or with an unknown form')
            elif 'text' not in e:
                L.error(f'en: {key}: no text')
            for form, text in texts_of(self.english_value(key)):
                self.check_text('en', key, form, text)
            target = e.get('aliasOf')
            if target is not None:
                t = self.en.get(target)
                if t is None:
                    L.error(f'en: {key}: repeats unknown key {target}')
                    continue
                if 'aliasOf' in t:
                    L.error(f'en: {key}: repeats {target}, which itself repeats another key')
                if list(params.values()) != list(t.get('params', {}).values()) or ('forms' in e) != ('forms' in t):
                    L.error(f'en: {key}: parameters or plural forms differ from {target}')
                if self.positional(key, self.english_value(key)) != self.positional(target, self.english_value(target)):
                    L.error(f'en: {key}: English text differs from {target}')
                for lang, exc in e.get('exceptions', {}).items():
                    if lang not in LANGS or lang == 'en':
                        L.error(f'en: {key}: exception for unknown language {lang}')
                    if 'key' in exc and exc['key'] not in self.en:
                        L.error(f'en: {key}: exception names unknown key {exc["key"]}')
            elif 'exceptions' in e:
                L.error(f'en: {key}: exceptions without a repeated key')
            for other in e.get('embeds', []):
                if other not in self.en:
                    L.error(f'en: {key}: embeds unknown key {other}')

    def positional(self, key, value):
        """A value with its placeholders replaced by their positions, so two
        members with differently named parameters compare equal."""
        names = list(self.en[key].get('params', {}))

        def sub(t):
            return PLACEHOLDER.sub(lambda m: '{#%d}' % names.index(m.group(1)) if m.group(1) in names else m.group(0), t)
        if isinstance(value, str):
            return sub(value)
        return {f: sub(t) for f, t in value.items()}

    def rename(self, value, source, target):
        """A text of one member written with the parameter names of another
        member that takes the same parameters."""
        src = list(self.en[source].get('params', {}))
        dst = list(self.en[target].get('params', {}))

        def sub(t):
            return PLACEHOLDER.sub(lambda m: '{' + dst[src.index(m.group(1))] + '}' if m.group(1) in src else m.group(0), t)
        if isinstance(value, str):
            return sub(value)
        return collections.OrderedDict((f, sub(t)) for f, t in value.items())

    def check_text(self, lang, key, form, text):
        e = self.en[key]
        params = e.get('params', {})
        where = f'{lang}: {key}' + (f' ({form})' if form else '')
        for name in PLACEHOLDER.findall(text):
            if name not in params:
                self.lint.error(f'{where}: placeholder {{{name}}} is not a parameter of the key')
        for name in e.get('linkParams', {}):
            n = text.count('{' + name + '}')
            if n != 1:
                self.lint.error(f'{where}: link placeholder {{{name}}} appears {n} times, not once')

    # ---- language tables --------------------------------------------------
    def check_languages(self):
        L = self.lint
        for lang, table in self.tables.items():
            for key, value in table.items():
                e = self.en.get(key)
                if e is None:
                    L.error(f'{lang}: unknown key "{key}"')
                    continue
                if lang == 'pt_BR' and not e.get('ptBrDiffers') and 'aliasOf' not in e:
                    L.error(f'pt_BR: {key}: a Brazilian text for a key that is not marked as differing')
                plural = 'forms' in e
                if plural:
                    if not isinstance(value, dict):
                        L.error(f'{lang}: {key}: plural key needs forms')
                        continue
                    for f in value:
                        if f not in FORMS:
                            L.error(f'{lang}: {key}: unknown plural form "{f}"')
                    if 'one' not in value or 'other' not in value:
                        L.error(f'{lang}: {key}: plural key without one and other forms')
                elif not isinstance(value, str):
                    L.error(f'{lang}: {key}: constant or formatting key needs a text')
                    continue
                for form, text in texts_of(value):
                    self.check_text(lang, key, form, text)

    def value(self, lang, key):
        """The stored text of a key in a language, with inheritance, or None."""
        if lang == 'en':
            return self.english_value(key)
        e = self.en[key]
        if e.get('sameInAllLanguages'):
            return self.english_value(key)
        if lang == 'pt_BR':
            if e.get('ptBrDiffers') and key in self.tables['pt_BR']:
                return self.tables['pt_BR'][key]
            if e.get('ptBrDiffers'):
                return None
            return self.value('pt', key)
        return self.tables[lang].get(key)

    def resolve(self):
        """Every member's text in every language, aliases and fallbacks applied."""
        L = self.lint
        for lang in LANGS:
            out = collections.OrderedDict()
            for key, e in self.en.items():
                if 'aliasOf' in e:
                    continue
                v = self.value(lang, key)
                if v is None and lang == 'pt_BR' and not e.get('ptBrDiffers'):
                    v = self.english_value(key)  # missing in Portuguese, listed there
                elif v is None:
                    self.missing[lang].append(key)
                    v = self.value('pt', key) if lang == 'pt_BR' else None
                    if v is None:
                        v = self.english_value(key)
                out[key] = v
            for key, e in self.en.items():
                if 'aliasOf' not in e:
                    continue
                stored = self.tables.get(lang, {}).get(key) if lang != 'en' else None
                exc = e.get('exceptions', {}).get(lang)
                if exc is None:
                    v = self.rename(out[e['aliasOf']], e['aliasOf'], key)
                elif 'text' in exc:
                    v = exc['text']
                else:
                    v = self.rename(out[exc['key']], exc['key'], key)
                if stored is not None and self.positional(key, stored) != self.positional(e['aliasOf'], v):
                    L.error(f'{lang}: {key}: repeats {e["aliasOf"]} but its text differs outside the stated exceptions')
                out[key] = v
            self.resolved[lang] = out
        # pt-BR marks agree with the texts once both are there
        for key, e in self.en.items():
            if 'aliasOf' in e or key in self.missing['pt_BR'] or key in self.missing['pt']:
                continue
            same = self.resolved['pt_BR'][key] == self.resolved['pt'][key]
            if e.get('ptBrDiffers') and same:
                L.error(f'pt_BR: {key}: marked as differing but equal to the Portuguese text')

    def check_fixed(self):
        L = self.lint
        for lang, entries in self.fixed.items():
            if lang not in LANGS:
                L.error(f'fixed texts: unknown language {lang}')
                continue
            for ref, rules in entries.items():
                key, _, form = ref.partition('.')
                if key not in self.en:
                    L.error(f'fixed texts: unknown key {key}')
                    continue
                v = self.resolved[lang][key]
                if key in self.missing[lang] and 'aliasOf' not in self.en[key]:
                    L.error(f'{lang}: {key}: has a fixed text but no translation')
                    continue
                if form:
                    if not isinstance(v, dict) or form not in v:
                        L.error(f'{lang}: {ref}: the fixed plural form is missing')
                        continue
                    v = v[form]
                for rule in rules:
                    texts = [t for _, t in texts_of(v)]
                    if 'equals' in rule and not all(t == rule['equals'] for t in texts):
                        L.error(f'{lang}: {ref}: {texts!r} is not the fixed text {rule["equals"]!r}')
                    if 'contains' in rule and not all(rule['contains'] in t for t in texts):
                        L.error(f'{lang}: {ref}: {texts!r} does not contain the fixed text {rule["contains"]!r}')

    def check_embeds(self):
        for lang in LANGS:
            for key, e in self.en.items():
                for other in e.get('embeds', []):
                    if key in self.missing[lang] or other in self.missing[lang]:
                        continue
                    if self.resolved[lang][other] not in self.resolved[lang][key]:
                        self.lint.error(f'{lang}: {key}: does not quote the text of {other}')

    def check_bindings(self):
        for screen, entries in self.bindings.items():
            seen = set()
            for b in entries:
                key = b['key']
                if key not in self.en:
                    self.lint.error(f'bindings: {screen}.{b["id"]}: unknown key {key}')
                    continue
                if b['id'] in seen:
                    self.lint.error(f'bindings: {screen}: {b["id"]} bound twice')
                seen.add(b['id'])
                if self.english_value(key) != b['english']:
                    self.lint.error(f'bindings: {screen}.{b["id"]}: the screen says {b["english"]!r} but {key} says '
                                    f'{self.english_value(key)!r}')
                if 'prefix' in b and not str(self.english_value(key)).startswith(b['prefix']):
                    self.lint.error(f'bindings: {screen}.{b["id"]}: English text does not start with its prefix')

    def check_platform(self):
        common = self.platform.get('*', {}).get('replace', [])
        for lang in LANGS:
            rules = common + self.platform.get(lang, {}).get('replace', [])
            overrides = self.platform.get(lang, {}).get('keys', {})
            for key, text in overrides.items():
                if key not in self.en:
                    self.lint.error(f'platform variants: {lang}: unknown key {key}')
                    continue
                if sorted(PLACEHOLDER.findall(text)) != sorted(PLACEHOLDER.findall(str(self.english_value(key)))):
                    self.lint.error(f'platform variants: {lang}: {key}: placeholders differ from the key')
            for key, v in self.resolved[lang].items():
                if key in overrides or (lang != 'en' and key in self.missing[lang]):
                    continue
                for _, text in texts_of(v):
                    for rule_from, rule_to in rules:
                        text = text.replace(rule_from, rule_to)
                    left = [t for t in MAC_TOKENS if t in text]
                    if left:
                        self.lint.note(f'{lang}: {key}: names {left} with no Linux wording')


# ---- code generation ---------------------------------------------------------

def cxx_literal(s):
    out = []
    for ch in s:
        c = ord(ch)
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif ch == '?':
            out.append('\\?')
        elif c < 0x20 or c == 0x7f:
            out.append('\\%03o' % c)
        elif c < 0x7f:
            out.append(ch)
        elif c <= 0xffff:
            out.append('\\u%04x' % c)
        else:
            out.append('\\U%08x' % c)
    return 'u"' + ''.join(out) + '"'


def utf16_len(s):
    return len(s.encode('utf-16-le')) // 2


class Emitter:
    def __init__(self, cat):
        self.cat = cat
        self.members = list(cat.en.keys())
        self.slot_of = {}
        n = 0
        for key in self.members:
            self.slot_of[key] = n
            n += 4 if 'forms' in cat.en[key] else 1
        self.slot_count = n
        self.pool = []          # literal texts
        self.pool_index = {}
        self.segments = []
        self.messages = []      # (first, count, platform mark)
        self.message_index = {}

    def literal(self, s):
        if s not in self.pool_index:
            self.pool_index[s] = len(self.pool)
            self.pool.append(s)
        return self.pool_index[s]

    def message(self, key, text, mark):
        names = list(self.cat.en[key].get('params', {}))
        segs = []
        pos = 0
        for m in PLACEHOLDER.finditer(text):
            if m.start() > pos:
                segs.append(self.literal(text[pos:m.start()]))
            segs.append(0x80000000 | names.index(m.group(1)))
            pos = m.end()
        if pos < len(text):
            segs.append(self.literal(text[pos:]))
        ident = (tuple(segs), mark)
        if ident not in self.message_index:
            self.message_index[ident] = len(self.messages)
            self.messages.append((len(self.segments), len(segs), mark))
            self.segments.extend(segs)
        return self.message_index[ident]

    def platform_rules(self, lang):
        p = self.cat.platform
        return p.get('*', {}).get('replace', []) + p.get(lang, {}).get('replace', [])

    def build_slots(self):
        self.slots = {}
        self.linux_overrides = {}
        for lang in LANGS:
            rules = self.platform_rules(lang)
            table = [NONE] * self.slot_count
            for key in self.members:
                v = self.cat.resolved[lang][key]
                base = self.slot_of[key]
                if isinstance(v, str):
                    mark = 1 if any(r[0] in v for r in rules) else 0
                    table[base] = self.message(key, v, mark)
                else:
                    for i, f in enumerate(FORMS):
                        if f in v:
                            mark = 1 if any(r[0] in v[f] for r in rules) else 0
                            table[base + i] = self.message(key, v[f], mark)
            self.slots[lang] = table
            overrides = []
            for key, text in self.cat.platform.get(lang, {}).get('keys', {}).items():
                overrides.append((self.slot_of[key], self.message(key, text, 0)))
            self.linux_overrides[lang] = sorted(overrides)

    # -- header
    def accessor_signature(self, key, qualified=False):
        e = self.cat.en[key]
        params = e.get('params', {})
        args = ', '.join(('qint64 ' if t == 'integer' else 'const QString& ') + n for n, t in params.items())
        name = ('AppLocalizations::' if qualified else '') + cxx_name(key)
        return f'QString {name}({args}) const'

    def header(self):
        areas = collections.OrderedDict()
        for key in self.members:
            areas.setdefault(self.cat.en[key]['area'], []).append(key)
        lines = [
            '// Generated from quorvell_app/l10n/data by l10n_gen.py. Do not edit.',
            '#pragma once', '',
            '#include "l10n/catalogue_base.h"', '',
            '#include <QLocale>', '#include <QString>', '',
            '#include <cstdint>', '#include <memory>', '',
            'namespace quorvell {', '',
            '// Every member by id (l10n/l10n_key.h lists them).',
            'enum class L10nKey : std::uint16_t;', '',
        ]
        lines += ['// The catalogue: one member per key. A language class only picks the',
                  '// language; every text is compiled into the program.',
                  'class AppLocalizations : public l10n::CatalogueBase {',
                  'public:']
        for area, keys in areas.items():
            lines.append(f'    // {area}')
            for k in keys:
                lines.append(f'    {self.accessor_signature(k)};')
        lines += ['',
                  '    // A member by id: its parameters in order (integers written as',
                  '    // digits); a plural member takes its "other" form unless counted.',
                  '    QString text(L10nKey key, std::initializer_list<QString> args = {}) const;',
                  '    QString plural(L10nKey key, qint64 count, std::initializer_list<QString> args) const;',
                  '    // The stored text of a member with its placeholders written by name',
                  '    // ("other" form of a plural member).',
                  '    QString textTemplate(L10nKey key) const;',
                  '    static QString keyName(L10nKey key);',
                  '    static bool isPlural(L10nKey key);',
                  '    static QStringList parameterNames(L10nKey key);',
                  '    static bool isIntegerParameter(L10nKey key, int position);',
                  '',
                  'protected:',
                  '    AppLocalizations(l10n::CatalogueLanguage language, l10n::DisplayPlatform platform)',
                  '        : CatalogueBase(language, platform) {}',
                  '};', '']
        classes = [('De', 'de'), ('En', 'en'), ('Es', 'es'), ('Fr', 'fr'), ('Pt', 'pt'), ('Ru', 'ru'), ('Uk', 'uk')]
        for suffix, lang in classes:
            lines += [f'class AppLocalizations{suffix} : public AppLocalizations {{',
                      'public:',
                      f'    explicit AppLocalizations{suffix}(l10n::DisplayPlatform platform = l10n::hostDisplayPlatform());',
                      ] + (['protected:',
                      f'    AppLocalizations{suffix}(l10n::CatalogueLanguage language, l10n::DisplayPlatform platform)',
                      '        : AppLocalizations(language, platform) {}'] if suffix == 'Pt' else []) + [
                      '};', '']
        lines += ['// Brazilian Portuguese: the Portuguese catalogue with the members that differ.',
                  'class AppLocalizationsPtBr : public AppLocalizationsPt {',
                  'public:',
                  '    explicit AppLocalizationsPtBr(l10n::DisplayPlatform platform = l10n::hostDisplayPlatform());',
                  '};', '',
                  '// A new catalogue for a locale; throws l10n::UnsupportedLocaleError for a',
                  '// language without one.',
                  'std::unique_ptr<AppLocalizations> lookupAppLocalizations(',
                  '    const QLocale& locale, l10n::DisplayPlatform platform = l10n::hostDisplayPlatform());',
                  'std::unique_ptr<AppLocalizations> lookupAppLocalizations(',
                  '    const l10n::LocaleCodes& locale, l10n::DisplayPlatform platform = l10n::hostDisplayPlatform());',
                  '// The catalogue for a locale, English when the language has none.',
                  'std::unique_ptr<AppLocalizations> lookupAppLocalizationsOrEnglish(',
                  '    const QLocale& locale, l10n::DisplayPlatform platform = l10n::hostDisplayPlatform());',
                  '',
                  '} // namespace quorvell', '']
        return '\n'.join(lines)

    def keys_h(self):
        lines = ['// Generated from quorvell_app/l10n/data by l10n_gen.py. Do not edit.',
                 '#pragma once', '', '#include <cstdint>', '',
                 'namespace quorvell {', '',
                 '// Every catalogue member, in data order.',
                 'enum class L10nKey : std::uint16_t {']
        lines += [f'    {cxx_name(k)},' for k in self.members]
        lines += ['};', f'inline constexpr int kL10nKeyCount = {len(self.members)};', '',
                  '} // namespace quorvell', '']
        return '\n'.join(lines)

    def members_cpp(self):
        lines = ['// Generated from quorvell_app/l10n/data by l10n_gen.py. Do not edit.',
                 '#include "l10n/app_localizations.h"', '',
                 'namespace quorvell {', '']
        for key in self.members:
            e = self.cat.en[key]
            params = e.get('params', {})
            slot = self.slot_of[key]
            sig = self.accessor_signature(key, qualified=True)
            if not params:
                lines.append(f'{sig} {{ return _text({slot}); }}')
                continue
            args = ', '.join(('QString::number(' + n + ')') if t == 'integer' else n for n, t in params.items())
            if 'forms' in e:
                lines.append(f'{sig} {{ return _plural({slot}, {e["plural"]}, {{{args}}}); }}')
            else:
                lines.append(f'{sig} {{ return _format({slot}, {{{args}}}); }}')
        lines += ['', '} // namespace quorvell', '']
        return '\n'.join(lines)

    def tables_cpp(self):
        cat = self.cat
        offsets = []
        pos = 0
        for s in self.pool:
            offsets.append((pos, utf16_len(s)))
            pos += utf16_len(s)
        lines = ['// Generated from quorvell_app/l10n/data by l10n_gen.py. Do not edit.',
                 '#include "l10n/app_localizations.h"', '#include "l10n/catalogue_data_p.h"', '',
                 '#include <cstdint>', '',
                 'namespace quorvell {', 'namespace {', '',
                 'const char16_t kPool[] =']
        for s in self.pool:
            lines.append('    ' + cxx_literal(s))
        lines.append('    ;')

        def array(ctype, name, values, per_line=12):
            out = [f'const {ctype} {name}[] = {{']
            vals = list(values) or [0]
            for i in range(0, len(vals), per_line):
                out.append('    ' + ', '.join(str(v) for v in vals[i:i + per_line]) + ',')
            out.append('};')
            return out
        lines += array('std::uint32_t', 'kLiterals', [x for pair in offsets for x in pair])
        lines += array('std::uint32_t', 'kSegments', [f'0x{v:x}u' if v & 0x80000000 else v for v in self.segments])
        lines += array('std::uint32_t', 'kMessages', [x for m in self.messages for x in (m[0], m[1])])
        lines += array('std::uint8_t', 'kPlatformMarks', [m[2] for m in self.messages], 32)
        for lang in LANGS:
            lines += array('std::uint32_t', 'kSlots_' + lang, [f'0x{v:x}u' if v == NONE else v for v in self.slots[lang]])
        lines += array('std::uint32_t', 'kMemberSlots', [self.slot_of[k] for k in self.members])
        lines += array('std::uint8_t', 'kMemberPlural', [1 if 'forms' in cat.en[k] else 0 for k in self.members], 32)
        for lang in LANGS:
            ov = self.linux_overrides[lang]
            lines += array('std::uint32_t', 'kLinuxOverrides_' + lang, [x for pair in ov for x in pair])
        # platform replacement rules
        rule_lines = []
        for lang in LANGS:
            rules = self.platform_rules(lang)
            rule_lines.append(f'const l10n::ReplaceRule kRules_{lang}[] = {{')
            for a, b in rules:
                rule_lines.append(f'    {{{cxx_literal(a)}, {cxx_literal(b)}}},')
            if not rules:
                rule_lines.append('    {u"", u""},')
            rule_lines.append('};')
        lines += rule_lines
        lines.append('const char16_t* const kKeyNames[] = {')
        for k in self.members:
            lines.append(f'    {cxx_literal(k)},')
        lines.append('};')
        lines.append('const char* const kParamKinds[] = {')
        for k in self.members:
            kinds = ''.join('i' if t == 'integer' else 't' for t in cat.en[k].get('params', {}).values())
            lines.append(f'    "{kinds}",')
        lines.append('};')
        lines.append('const char16_t* const kParamNames[] = {')
        for k in self.members:
            lines.append(f'    {cxx_literal(",".join(cat.en[k].get("params", {})))},')
        lines.append('};')
        lines += ['', '} // namespace', '',
                  'const l10n::CatalogueData& l10n::catalogueData()', '{',
                  '    static const CatalogueData data{',
                  '        kPool, kLiterals, kSegments, kMessages, kPlatformMarks,',
                  '        {' + ', '.join('kSlots_' + l for l in LANGS) + '},',
                  '        {' + ', '.join('{kLinuxOverrides_%s, %d}' % (l, len(self.linux_overrides[l])) for l in LANGS) + '},',
                  '        {' + ', '.join('{kRules_%s, %d}' % (l, len(self.platform_rules(l))) for l in LANGS) + '},',
                  '        kMemberSlots, kMemberPlural, kKeyNames, kParamNames, kParamKinds,',
                  f'        {self.slot_count}u, {len(self.messages)}u, {len(self.members)}u,',
                  '    };',
                  '    return data;',
                  '}', '',
                  '} // namespace quorvell', '']
        return '\n'.join(lines)

    def bindings_h(self):
        lines = ['// Generated from quorvell_app/l10n/data/screen_bindings.json. Do not edit.',
                 '#pragma once', '',
                 '#include "l10n/app_localizations.h"', '#include "l10n/l10n_key.h"', '',
                 '#include <QString>', '#include <QStringView>', '',
                 '#include <cstdint>', '#include <optional>', '#include <span>', '',
                 'namespace quorvell::l10n {', '',
                 '// A text that a screen carries in its own English (and Russian) and shows',
                 '// from the catalogue in the other languages. Each is bound to its key at',
                 '// build time; the build fails when the key\'s English wording and the',
                 '// screen\'s stop agreeing.',
                 'struct ScreenTextBinding {',
                 '    const char16_t* english;',
                 '    L10nKey key;',
                 '    const char16_t* prefix; // the fixed lead of a formatting key, or nullptr',
                 '};', '']
        for screen, entries in self.cat.bindings.items():
            enum = screen[0].upper() + screen[1:] + 'Text'
            lines.append(f'enum class {enum} : std::uint16_t {{')
            lines += [f'    {b["id"]},' for b in entries]
            lines += ['};', f'std::span<const ScreenTextBinding> {screen}Bindings();',
                      f'const ScreenTextBinding& binding({enum} id);', '']
        lines += ['} // namespace quorvell::l10n', '']
        return '\n'.join(lines)

    def bindings_cpp(self):
        lines = ['// Generated from quorvell_app/l10n/data/screen_bindings.json. Do not edit.',
                 '#include "l10n/screen_text_bindings.h"', '',
                 'namespace quorvell::l10n {', 'namespace {', '']
        for screen, entries in self.cat.bindings.items():
            lines.append(f'const ScreenTextBinding k_{screen}[] = {{')
            for b in entries:
                prefix = cxx_literal(b['prefix']) if 'prefix' in b else 'nullptr'
                lines.append(f'    {{{cxx_literal(b["english"])}, L10nKey::{cxx_name(b["key"])}, {prefix}}},')
            lines.append('};')
        lines += ['', '} // namespace', '']
        for screen, entries in self.cat.bindings.items():
            enum = screen[0].upper() + screen[1:] + 'Text'
            lines += [f'std::span<const ScreenTextBinding> {screen}Bindings() {{ return k_{screen}; }}',
                      f'const ScreenTextBinding& binding({enum} id) {{ return k_{screen}[static_cast<std::size_t>(id)]; }}']
        lines += ['', '} // namespace quorvell::l10n', '']
        return '\n'.join(lines)


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--data', required=True)
    ap.add_argument('--out', help='folder for the generated sources (omit to lint only)')
    ap.add_argument('--quiet', action='store_true', help='print only errors and a summary')
    args = ap.parse_args()

    lint = Lint()
    cat = Catalogue(args.data, lint)
    cat.check_metadata()
    cat.check_languages()
    cat.resolve()
    cat.check_fixed()
    cat.check_embeds()
    cat.check_bindings()
    cat.check_platform()

    for lang in LANGS:
        missing = cat.missing[lang]
        if missing:
            lint.error(f'{lang}: {len(missing)} texts missing: ' + ', '.join(missing[:20]) + (' …' if len(missing) > 20 else ''))
    if not args.quiet:
        for n in lint.notes:
            print('note: ' + n)
    for err in lint.errors:
        print('error: ' + err, file=sys.stderr)
    if lint.errors:
        print(f'l10n lint: {len(lint.errors)} errors', file=sys.stderr)
        return 1

    if args.out:
        em = Emitter(cat)
        em.build_slots()
        os.makedirs(os.path.join(args.out, 'l10n'), exist_ok=True)
        files = {
            'app_localizations.h': em.header(),
            'l10n_key.h': em.keys_h(),
            'app_localizations_members.cpp': em.members_cpp(),
            'app_localizations_tables.cpp': em.tables_cpp(),
            'screen_text_bindings.h': em.bindings_h(),
            'screen_text_bindings.cpp': em.bindings_cpp(),
        }
        for name, text in files.items():
            write_if_changed(os.path.join(args.out, 'l10n', name), text)
    own = [k for k, e in cat.en.items() if 'aliasOf' not in e]
    print(f'l10n lint: ok ({len(own)} keys, {len(cat.en) - len(own)} repeated members)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
