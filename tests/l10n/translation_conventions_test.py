"""Checks of every translated text against the typographic conventions of its
language: the things a careless translation breaks without the lint noticing
(placeholders and link markers are the generator's job)."""
import importlib.util
import os
import re
import unittest

TOOL = os.environ.get('QUORVELL_L10N_TOOL') or os.path.join(
    os.path.dirname(__file__), '..', '..', 'quorvell_app', 'l10n', 'tools', 'l10n_gen.py')
DATA = os.environ.get('QUORVELL_L10N_DATA') or os.path.join(
    os.path.dirname(__file__), '..', '..', 'quorvell_app', 'l10n', 'data')
spec = importlib.util.spec_from_file_location('l10n_gen', TOOL)
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)

TRANSLATED = ['de', 'es', 'fr', 'pt', 'pt_BR', 'ru', 'uk']

# How each language sets a name or title in quotation marks, and the marks it
# never uses.
QUOTES = {
    'en': ('“', '”'), 'pt_BR': ('“', '”'), 'de': ('„', '“'), 'fr': ('« ', ' »'),
    'es': ('«', '»'), 'pt': ('«', '»'), 'ru': ('«', '»'), 'uk': ('«', '»'),
}
FOREIGN_MARKS = {
    'de': '”«»', 'fr': '“”„', 'es': '“”„', 'pt': '“”„', 'ru': '“”„', 'uk': '“”„', 'pt_BR': '«»„',
}
# Size units after a number, as the English text writes them, per language.
UNITS = {
    'MB': {'de': 'MB', 'es': 'MB', 'pt': 'MB', 'pt_BR': 'MB', 'fr': 'Mo', 'ru': 'МБ', 'uk': 'МБ'},
    'KB': {'de': 'KB', 'es': 'KB', 'pt': 'KB', 'pt_BR': 'KB', 'fr': 'Ko', 'ru': 'КБ', 'uk': 'КБ'},
}
QUOTED_PLACEHOLDER = re.compile(r'([“«"])(\{\w+\})([”»"])')


def load():
    lint = gen.Lint()
    cat = gen.Catalogue(DATA, lint)
    cat.check_metadata()
    cat.check_languages()
    cat.resolve()
    return cat


CAT = load()


def texts(lang):
    """(key, form, text, English text) of every member in a language."""
    for key, e in CAT.en.items():
        if e.get('sameInAllLanguages'):
            continue
        value = CAT.resolved[lang][key]
        english = CAT.english_value(key)
        for form, text in gen.texts_of(value):
            en_text = english if isinstance(english, str) else english.get(form, english['other'])
            yield key, form, text, en_text


class ConventionTest(unittest.TestCase):
    def check_all(self, check):
        """Runs check(lang, key, text, english) over every text; collects failures."""
        bad = []
        for lang in TRANSLATED:
            for key, form, text, english in texts(lang):
                problem = check(lang, key, text, english)
                if problem:
                    bad.append(f'{lang}: {key}{"." + form if form else ""}: {problem}: {text!r}')
        self.assertEqual(bad, [], '\n'.join(bad[:40]))

    def test_quoted_names_use_the_language_marks(self):
        def check(lang, key, text, english):
            if lang == 'pt_BR' and not CAT.en[key].get('ptBrDiffers'):
                return None   # the Portuguese text, inherited unchanged (checked as pt)
            for m in QUOTED_PLACEHOLDER.finditer(english):
                if m.group(1) == '"':
                    want = '"' + m.group(2) + '"'     # straight quotes stay straight in every language
                else:
                    left, right = QUOTES[lang]
                    want = left + m.group(2) + right
                if want not in text:
                    return f'expected {want}'
            marks = [c for c in FOREIGN_MARKS[lang] if c in text]
            if marks:
                return f'foreign quotation marks {marks}'
            return None
        self.check_all(check)

    def test_french_puts_a_blank_before_double_punctuation(self):
        def check(lang, key, text, english):
            if lang != 'fr':
                return None
            for m in re.finditer(r'[:;?!»]', text):
                i = m.start()
                if m.group(0) == ':' and (text[i + 1:i + 3] == '//' or (i + 1 < len(text) and text[i + 1].isdigit())):
                    continue  # an address or a clock time
                if i == 0 or text[i - 1] not in ' \u00a0\u202f':
                    return f'no blank before {m.group(0)!r}'
            for m in re.finditer('«', text):
                if text[m.start() + 1:m.start() + 2] not in (' ', '\u00a0', '\u202f'):
                    return 'no blank after «'
            return None
        self.check_all(check)

    def test_separators_and_blanks_joined_by_the_screens_survive(self):
        def check(lang, key, text, english):
            if english.endswith(' ') != text.endswith(' '):
                return 'trailing blank differs from English'
            runs = re.findall(r' {2,}', english)
            if runs and re.findall(r' {2,}', text) != runs:
                return 'the run of blanks before a shortcut or timer is lost'
            if english.count(' · ') != text.count(' · '):
                return 'the " · " separators differ from English'
            if english.count('\n') != text.count('\n'):
                return 'line breaks differ from English'
            if '...' in text:
                return 'three full stops instead of the ellipsis character'
            if english.endswith('…') and not text.endswith('…'):
                return 'the ellipsis at the end is lost'
            return None
        self.check_all(check)

    def test_fragments_that_continue_a_line_start_in_lower_case(self):
        def check(lang, key, text, english):
            if lang == 'de' or not english[:1].islower() or key.startswith('desktopSettings'):
                return None   # German nouns keep their capital
            if text[:1].isupper():
                return 'starts with a capital where English continues a line in lower case'
            return None
        self.check_all(check)

    def test_size_units_are_the_language_units(self):
        def check(lang, key, text, english):
            for unit, per_lang in UNITS.items():
                if re.search(r'\} ' + unit + r'\b', english) and not re.search(r'\} ' + per_lang[lang] + r'\b', text):
                    return f'expected the unit {per_lang[lang]}'
            return None
        self.check_all(check)

    def test_keyword_lists_are_lower_case_and_comma_separated(self):
        def check(lang, key, text, english):
            if not key.endswith('Keywords'):
                return None
            if text != text.lower():
                return 'not lower case'
            terms = text.split(',')
            if any(t != t.strip() and t != ' ' + t.strip() for t in terms) or any(not t.strip() for t in terms):
                return 'not a list of terms separated by ", "'
            if len(terms) < 3:
                return 'fewer than three terms'
            return None
        self.check_all(check)

    def test_portuguese_and_brazilian_keep_to_their_own_words(self):
        # A word of one variant in a text the other reads: the European file
        # once mixed "arquivo" into "ficheiro", and Brazilians inherited
        # "Autocolantes" and "palavra-passe" where no override existed.
        # Texts whose wording is pinned (saveAction, password, file...) are
        # left as they are fixed.
        foreign = {
            'pt': re.compile(r'\b(arquivos|criptograf\w*|senhas?|figurinhas?|stickers?|contatos?|usuári\w*|'
                             r'compartilh\w*|celular\w*)\b', re.IGNORECASE),
            'pt_BR': re.compile(r'\b(ficheiros?|palavras?-passe|autocolantes?|encript\w*|contactos?|utilizador\w*|'
                                r'partilh\w*|telemóve\w*)\b', re.IGNORECASE),
        }

        def check(lang, key, text, english):
            if lang not in foreign or key in CAT.fixed.get(lang, {}):
                return None
            m = foreign[lang].search(text)
            return f'the other variant\'s word {m.group(0)!r}' if m else None
        self.check_all(check)

    def test_every_language_has_every_key(self):
        self.assertEqual({lang: CAT.missing[lang] for lang in TRANSLATED}, {lang: [] for lang in TRANSLATED})


if __name__ == '__main__':
    unittest.main()
