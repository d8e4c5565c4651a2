"""Checks of the localized-text generator and lint on small fixtures."""
import copy
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.environ.get('QUORVELL_L10N_TOOL') or os.path.join(
    os.path.dirname(__file__), '..', '..', 'quorvell_app', 'l10n', 'tools', 'l10n_gen.py')
spec = importlib.util.spec_from_file_location('l10n_gen', TOOL)
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)

EN = {
    'cancel': {'area': 'common', 'text': 'Cancel'},
    'savedTo': {'area': 'common', 'params': {'path': 'text'}, 'text': 'Saved to: {path}'},
    'pickFrom': {'area': 'common', 'params': {'first': 'integer', 'last': 'integer'}, 'text': 'From {first} to {last}'},
    'tooShort': {'area': 'common', 'params': {'minimum': 'integer'}, 'text': 'At least 8 characters.'},
    'goLive': {'area': 'common', 'params': {'link': 'text'}, 'text': 'Choose {link} now.', 'linkParams': {'link': 0}},
    'days': {'area': 'common', 'params': {'count': 'integer'}, 'plural': 'count',
             'forms': {'one': '{count} day', 'other': '{count} days'}},
    'sticker': {'area': 'common', 'text': 'Sticker', 'ptBrDiffers': True},
    'video': {'area': 'common', 'text': 'Video'},
    'videoLabel': {'area': 'repeated', 'aliasOf': 'video', 'text': 'Video', 'exceptions': {'es': {'text': 'Video'}}},
    'badge': {'area': 'common', 'text': 'LIVE', 'sameInAllLanguages': True},
    'shortcut': {'area': 'common', 'text': 'Search  Cmd F'},
}
LANGS = {
    'de': {'cancel': 'Abbrechen', 'savedTo': 'Gespeichert: {path}', 'pickFrom': 'Bis {last}, ab {first}, {first}',
           'days': {'one': '{count} Tag', 'other': '{count} Tage'}, 'video': 'Video'},
    'es': {'video': 'Vídeo'}, 'fr': {}, 'pt': {'sticker': 'Autocolante'}, 'pt_BR': {'sticker': 'Figurinha'},
    'ru': {'days': {'one': '{count} день', 'few': '{count} дня', 'many': '{count} дней', 'other': '{count} дня'}},
    'uk': {},
}


class Fixture:
    def __init__(self, en=None, langs=None, fixed=None, bindings=None, platform=None):
        self.dir = tempfile.TemporaryDirectory()
        self._cleanup = self.dir.cleanup
        files = {'en.json': en or EN, 'fixed_texts.json': fixed or {},
                 'screen_bindings.json': bindings or {'lock': [{'id': 'cancel', 'key': 'cancel', 'english': 'Cancel'}]},
                 'platform_variants.json': platform or {'*': {'replace': [['Cmd ', 'Ctrl+']]}}}
        for lang, table in (langs or LANGS).items():
            files[lang + '.json'] = table
        for name, data in files.items():
            with open(os.path.join(self.dir.name, name), 'w', encoding='utf-8') as f:
                json.dump(data, f, ensure_ascii=False)

    def __del__(self):
        self._cleanup()

    def run(self, *args):
        return subprocess.run([sys.executable, TOOL, '--data', self.dir.name, *args],
                              capture_output=True, text=True)

    def catalogue(self):
        lint = gen.Lint()
        cat = gen.Catalogue(self.dir.name, lint)
        cat.check_metadata()
        cat.check_languages()
        cat.resolve()
        cat.check_fixed()
        cat.check_embeds()
        cat.check_bindings()
        cat.check_platform()
        return cat, lint


def complete_langs():
    """LANGS with every missing text filled in (English words will do here)."""
    langs = copy.deepcopy(LANGS)
    for lang, table in langs.items():
        for key, e in EN.items():
            if key in table or 'aliasOf' in e or e.get('sameInAllLanguages'):
                continue
            if lang == 'pt_BR' and not e.get('ptBrDiffers'):
                continue
            if 'forms' in e:
                forms = dict(e['forms'])
                if lang in ('ru', 'uk'):
                    forms = {'one': forms['one'], 'few': forms['other'], 'many': forms['other'], 'other': forms['other']}
                table[key] = forms
            else:
                table[key] = e['text']
    return langs


def with_lang(lang, key, value):
    langs = copy.deepcopy(LANGS)
    langs[lang][key] = value
    return langs


class LintTest(unittest.TestCase):
    def test_missing_texts_fail_and_a_complete_catalogue_passes(self):
        result = Fixture().run()
        self.assertEqual(result.returncode, 1)
        self.assertIn('fr: ', result.stderr)
        self.assertIn('texts missing', result.stderr)
        complete = Fixture(langs=complete_langs()).run()
        self.assertEqual(complete.returncode, 0, complete.stderr)
        # A Brazilian text still missing for a key marked as differing counts too.
        langs = complete_langs()
        del langs['pt_BR']['sticker']
        result = Fixture(langs=langs).run()
        self.assertEqual(result.returncode, 1)
        self.assertIn('pt_BR: 1 texts missing: sticker', result.stderr)

    def test_faults_fail_the_lint(self):
        broken_en = copy.deepcopy(EN)
        broken_en['days']['forms'] = {'one': '{count} day'}
        cases = [
            ('undeclared placeholder', Fixture(langs=with_lang('de', 'savedTo', 'Gespeichert: {pfad}')), 'placeholder {pfad}'),
            ('link twice', Fixture(langs=with_lang('de', 'goLive', '{link} {link}')), 'appears 2 times'),
            ('link missing', Fixture(langs=with_lang('de', 'goLive', 'Wählen')), 'appears 0 times'),
            ('plural without other', Fixture(langs=with_lang('ru', 'days', {'one': '{count} день'})), 'without one and other'),
            ('unknown form', Fixture(langs=with_lang('ru', 'days', {'one': 'a', 'other': 'b', 'two': 'c'})), 'unknown plural form'),
            ('constant as forms', Fixture(langs=with_lang('de', 'cancel', {'one': 'a', 'other': 'b'})), 'needs a text'),
            ('unknown key', Fixture(langs=with_lang('de', 'nope', 'x')), 'unknown key'),
            ('invisible character', Fixture(langs=with_lang('de', 'cancel', 'Ab\u00a0brechen')), 'invisible character U+00A0'),
            ('alias differs', Fixture(langs=with_lang('de', 'videoLabel', 'Film')), 'differs outside the stated exceptions'),
            ('pt-BR not marked', Fixture(langs=with_lang('pt_BR', 'cancel', 'Cancelar')), 'not marked as differing'),
            ('fixed text', Fixture(fixed={'de': {'cancel': [{'equals': 'Abbruch'}]}}), 'is not the fixed text'),
            ('fixed text missing', Fixture(fixed={'fr': {'cancel': [{'contains': 'Ann'}]}}), 'no translation'),
            ('fixed plural form', Fixture(fixed={'ru': {'days.many': [{'equals': '{count} дней!'}]}}), 'fixed text'),
            ('binding wording', Fixture(bindings={'lock': [{'id': 'c', 'key': 'cancel', 'english': 'Cancel!'}]}), 'the screen says'),
            ('plural english', Fixture(en=broken_en), 'without one and other'),
        ]
        for name, fixture, message in cases:
            with self.subTest(name):
                result = fixture.run()
                self.assertEqual(result.returncode, 1, name)
                self.assertIn(message, result.stderr, name)

    def test_resolution(self):
        cat, lint = Fixture().catalogue()
        self.assertEqual(lint.errors, [])
        r = cat.resolved
        self.assertEqual(r['es']['videoLabel'], 'Video')          # stated exception
        self.assertEqual(r['es']['video'], 'Vídeo')
        self.assertEqual(r['de']['videoLabel'], 'Video')          # follows its key
        self.assertEqual(r['pt_BR']['sticker'], 'Figurinha')
        self.assertEqual(r['pt_BR']['cancel'], r['pt']['cancel'])  # inherited (English until translated)
        self.assertEqual(r['ru']['badge'], 'LIVE')
        self.assertIn('cancel', cat.missing['fr'])
        self.assertNotIn('badge', cat.missing['fr'])
        self.assertNotIn('cancel', cat.missing['pt_BR'])           # listed under pt only


class EmitTest(unittest.TestCase):
    def test_segments_keep_order_repeats_and_drops(self):
        cat, lint = Fixture().catalogue()
        em = gen.Emitter(cat)
        em.build_slots()

        def segments(lang, key):
            first, count, _ = em.messages[em.slots[lang][em.slot_of[key]]]
            out = []
            for s in em.segments[first:first + count]:
                out.append(('p', s & 0x7fffffff) if s & 0x80000000 else ('t', em.pool[s]))
            return out
        # German swaps the two parameters and repeats the first.
        self.assertEqual(segments('de', 'pickFrom'),
                         [('t', 'Bis '), ('p', 1), ('t', ', ab '), ('p', 0), ('t', ', '), ('p', 0)])
        self.assertEqual(segments('en', 'tooShort'), [('t', 'At least 8 characters.')])
        # Plural members take four slots; a missing form stays empty.
        base = em.slot_of['days']
        self.assertEqual(em.slots['en'][base + 1], gen.NONE)
        self.assertNotEqual(em.slots['ru'][base + 1], gen.NONE)
        # The Linux rules mark only messages whose words name a macOS key.
        self.assertEqual(em.messages[em.slots['en'][em.slot_of['shortcut']]][2], 1)
        self.assertEqual(em.messages[em.slots['en'][em.slot_of['cancel']]][2], 0)

    def test_literals_escape_control_and_non_ascii_characters(self):
        self.assertEqual(gen.cxx_literal('a\u0001b"\\?é😀\n'), 'u"a\\001b\\"\\\\\\?\\u00e9\\U0001f600\\012"')


if __name__ == '__main__':
    unittest.main()
