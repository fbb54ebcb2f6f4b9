"""Database URLs: no password shown by the real `quorle load`, whatever form it is written
in, and a URL that libpq would split elsewhere than it reads refused before connecting."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from urllib.parse import quote

import pytest
from postgres_server import DATABASE, PASSWORD, ROLE

from quorle.loading.targets import MASK, TargetError, parse_target

QUORLE = str(pathlib.Path(sys.executable).with_name("quorle"))
GUARD = 120  # seconds: only so that a hang fails instead of blocking the suite
WRONG = "Wr0ng p@ss'w%rd"  # a space, an '@', a quote and a '%': each needs escaping
TABLE = "masked"


def url_escaped(secret):
    return quote(secret, safe="")


def quoted_keyword(secret):
    return "'" + secret.replace("\\", "\\\\").replace("'", "\\'") + "'"


def bare_keyword(secret):
    return "".join("\\" + ch if ch in " '\\" else ch for ch in secret)


# Each form of a URL or keyword string, naming the test server and the password given.
FORMS = {
    "user info": lambda port, pw: (
        f"postgresql://{ROLE}:{url_escaped(pw)}@127.0.0.1:{port}/{DATABASE}"
    ),
    "query": lambda port, pw: (
        f"postgresql://{ROLE}@127.0.0.1:{port}/{DATABASE}?password={url_escaped(pw)}"
    ),
    "query among others, driver scheme": lambda port, pw: (
        f"postgresql+psycopg://{ROLE}@127.0.0.1:{port}/{DATABASE}"
        f"?application_name=quorle&password={url_escaped(pw)}&connect_timeout=30"
    ),
    "encoded name and sslpassword": lambda port, pw: (
        f"postgres://{ROLE}@127.0.0.1:{port}/{DATABASE}"
        f"?sslpassword={url_escaped(pw)}&pass%77ord={url_escaped(pw)}"
    ),
    "keywords, quoted": lambda port, pw: (
        f"host=127.0.0.1 port={port} user={ROLE} password = {quoted_keyword(pw)} dbname={DATABASE}"
    ),
    "keywords, bare": lambda port, pw: (
        f"host=127.0.0.1 port={port} dbname={DATABASE} user={ROLE} password={bare_keyword(pw)}"
    ),
}


def quorle(*args):
    # No PGPASSWORD or .pgpass: the password is the URL's.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env["PGPASSFILE"] = os.devnull
    done = subprocess.run(
        [QUORLE, *map(str, args)], capture_output=True, text=True, timeout=GUARD, env=env
    )
    return done.returncode, done.stdout + done.stderr


def assert_hidden(text, secret):
    # Each word of it, as written, URL-encoded or escaped: a form cut at a space shows one.
    forms = {form(word) for word in secret.split() for form in (str, url_escaped, bare_keyword)}
    assert not [form for form in forms if form in text], text
    assert MASK in text, text


@pytest.fixture
def data(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("a\n1\n")
    return path


@pytest.mark.parametrize("form", FORMS)
def test_no_password_in_a_plan_an_error_or_a_load(postgres, data, form):
    wrong = FORMS[form](postgres.port, WRONG)
    code, text = quorle("load", data, "--into", wrong, "--dry-run")
    assert code == 0 and "127.0.0.1" in text and str(postgres.port) in text, text
    assert_hidden(text, WRONG)
    code, text = quorle("load", data, "--into", wrong)
    assert code == 1 and "password authentication failed" in text, text
    assert_hidden(text, WRONG)
    try:
        code, text = quorle("load", data, "--into", FORMS[form](postgres.port, PASSWORD),
                            "--table", TABLE)  # fmt: skip
        assert code == 0 and "loaded into" in text, text
        assert_hidden(text, PASSWORD)
    finally:
        postgres.admin(f"DROP TABLE IF EXISTS {TABLE}", DATABASE)


@pytest.mark.parametrize(
    "into",
    [
        "postgresql://alice:zz9@S3cret@db.example:5432/shop",
        "postgresql://alice:zz9@S3cret@db.example",
        "postgresql://alice:zz9?S3cret@db.example/shop",  # libpq takes "zz9?S3cret"
        "postgresql://alice:zz9#S3cret@db.example/shop",
        "postgresql://alice:zz9/S3cret@db.example/shop",  # libpq: host alice, port zz9
        "postgresql://db.example?password=zz9@S3cret",  # libpq: user db.example
    ],
)
def test_a_url_libpq_splits_elsewhere_is_a_usage_error_showing_none_of_it(data, into):
    code, text = quorle("load", data, "--into", into, "--dry-run")
    assert code == 2, text
    assert "%40" in text
    assert not [part for part in ("alice", "zz9", "S3cret", "db.example") if part in text], text


@pytest.mark.parametrize(
    "into, display",
    [
        ("postgresql://u:pw@h:5/db?sslmode=require", "postgresql://u:***@h:5/db?sslmode=require"),
        ("postgresql://u@h/db?PassWord=pw&x=1#f", "postgresql://u@h/db?PassWord=***&x=1#f"),
        ("postgresql://u@h/db?options=a@b&password=p%40w",
         "postgresql://u@h/db?options=a@b&password=***"),
        ("postgresql://u:@h,k:6/db?password", "postgresql://u:***@h,k:6/db?password"),
        ("host=h password='a b\\' c' user=u", "host=h password=*** user=u"),
        ("host=h\tsslpassword=a\\ b password=", "host=h\tsslpassword=*** password=***"),
        ("host=h password='x'user=u", "host=h password=***user=u"),
    ],
)  # fmt: skip
def test_display_masks_only_the_passwords(into, display):
    assert parse_target(into).display == display


@pytest.mark.parametrize(
    "into, written, read",
    [
        ("postgresql://u:p%40w@h/db", "p%40w", "p@w"),
        ("postgresql://u@h/db?password=%zz", "%zz", "%zz"),
        ("host=h password='a b\\' c'", "'a b\\' c'", "a b' c"),
        ("host=h password=a\\ b", "a\\ b", "a b"),
    ],
)
def test_scrub_takes_the_password_as_written_and_as_read(into, written, read):
    assert parse_target(into).scrub(f"{written} | {read}") == f"{MASK} | {MASK}"


@pytest.mark.parametrize(
    "into",
    [
        "host=h password=zz9 S3cret",
        "host=h password='zz9 S3cret",
        "mysql://u:zz9@h/S3cret",
        "u:zz9@h/S3cret",
    ],
)
def test_a_string_libpq_would_refuse_is_not_echoed(into):
    with pytest.raises(TargetError) as refused:
        parse_target(into)
    assert "zz9" not in str(refused.value) and "S3cret" not in str(refused.value)
