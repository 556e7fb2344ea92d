// The dump screen reads a script as psql and the server will: text that only
// looks like a statement (in quotes, comments, function bodies or COPY data)
// passes, and a statement hidden by a trick of quoting is still found.
#include <gtest/gtest.h>

#include <sstream>

#include "integrations/backup/dump_screen.h"

using corvance::dump_screen::Report;
using corvance::dump_screen::scan;

namespace {

// Each test feeds the dump screen a whole script built from three pieces: this opening, the SQL
// under test and kTail. The opening holds what a sound dump starts with, so a refusal can be put
// down to the SQL in the middle. It also carries the one alembic_version row, f8a9b0c1d2e3, that
// the passing case expects back as the report's revision.
const std::string kHead =
    "--\n-- PostgreSQL database dump\n--\n\n\\restrict k3y\n\n"
    "SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\n"
    "SELECT pg_catalog.set_config('search_path', '', false);\n"
    "CREATE TABLE public.alembic_version (version_num character varying(32) NOT NULL);\n"
    "COPY public.alembic_version (version_num) FROM stdin;\nf8a9b0c1d2e3\n\\.\n\n";
const std::string kTail = "\n--\n-- PostgreSQL database dump complete\n--\n\n\\unrestrict k3y\n\n";

Report screen(const std::string& text) {
  std::istringstream in(text);
  return scan(in);
}

TEST(DumpScreen, WhatPgDumpWritesPasses) {
  Report r = screen(kHead +
                    "CREATE FUNCTION public.touch() RETURNS trigger\n    LANGUAGE plpgsql\n    AS $$\n"
                    "BEGIN\n  NEW.updated_at := now(); -- not COPY t TO PROGRAM 'x';\n  RETURN NEW;\nEND;\n$$;\n"
                    "CREATE TABLE public.notes (id integer, body text);\n"
                    "COMMENT ON TABLE public.notes IS 'x; COPY t TO PROGRAM ''id''; \\! id';\n"
                    "/* COPY t TO PROGRAM 'id'; /* nested */ still comment; */\n"
                    "SELECT E'it\\'s; SET ROLE postgres; ' AS a, 'back\\' AS b;\n"
                    "COPY public.notes (id, body) FROM stdin;\n"
                    "1\tCOPY t TO PROGRAM 'id';\n2\t\\\\! rm -rf /\n3\t-- PostgreSQL database dump complete\n\\.\n"
                    "SELECT pg_catalog.setval('public.notes_id_seq', 3, true);\n" +
                    kTail);
  // The message is evaluated only when the check fails, and then refusal holds a value, so the
  // dereference is sound.
  EXPECT_EQ(r.refusal, std::nullopt) << *r.refusal;
  // The revision comes from the COPY row in kHead; the later COPY into public.notes must not
  // replace it.
  EXPECT_EQ(r.revision, "f8a9b0c1d2e3");
}

TEST(DumpScreen, StatementsThatReachTheServerAreRefused) {
  // Each pair is a statement and a fragment its refusal must contain. The quoting cases end in
  // bait that would hide the statement from a wrong reading: taking type'a\' for an E literal
  // would escape the quote and run on to the one after the last --, swallowing the COPY. Likewise,
  // missing the escape in E'\'' would leave EXECUTE inside a literal.
  const std::pair<std::string, std::string> cases[] = {
      {"COPY public.notes TO PROGRAM 'touch /tmp/x';", "COPY to or from a program"},
      {"COPY public.notes (id) FROM PROGRAM 'id';", "COPY to or from a program"},
      {"COPY public.notes FROM '/etc/passwd';", "COPY to or from a program or a file"},
      {"copy (select 1) to '/tmp/out';", "COPY of a query"},
      {"SELECT pg_read_file('/etc/passwd');", "pg_read_file"},
      {"SELECT * FROM pg_catalog.pg_ls_dir('/');", "pg_ls_dir"},
      {"SELECT \"lo_import\"('/etc/passwd');", "lo_import"},
      {"CREATE TABLE t (a text DEFAULT pg_read_binary_file('/etc/shadow'));", "pg_read_binary_file"},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'SELECT length(pg_read_file(''/etc/passwd''))';",
       "reaches the database server"},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $b$ BEGIN PERFORM lo_export(1, '/tmp/x'); END $b$;",
       "function body"},
      {"CREATE FUNCTION f() RETURNS int AS $$ import os $$ LANGUAGE plpython3u;", "language plpython3u"},
      // Function bodies run later under the server's own login: no dynamic
      // SQL, no role or schema statements, no catalogs.
      {"CREATE FUNCTION f() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN EXECUTE 'SELECT 1'; END $$;",
       "body uses execute"},
      {"CREATE FUNCTION f() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF true THEN CREATE ROLE x; END IF; END $$;",
       "body uses create"},
      {"CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$ UPDATE pg_catalog.pg_authid SET rolsuper = true $$;",
       "body uses pg_authid"},
      {"CREATE FUNCTION f() RETURNS void LANGUAGE plpgsql AS $$ BEGIN RAISE NOTICE E'\\''; EXECUTE 'x'; --'\nEND $$;",
       "body uses execute"},
      {"SELECT query_to_xml('select 1', true, false, '');", "query_to_xml"},
      {"CREATE OR REPLACE FUNCTION f(language text) RETURNS int LANGUAGE 'c' AS 'libc', 'system';", "language c"},
      {"CREATE EXTENSION IF NOT EXISTS plperlu;", "CREATE EXTENSION"},
      {"CREATE TRUSTED PROCEDURAL LANGUAGE plsh;", "CREATE LANGUAGE"},
      {"ALTER SYSTEM SET archive_command = 'id';", "ALTER SYSTEM"},
      {"CREATE ROLE intruder SUPERUSER LOGIN;", "CREATE ROLE"},
      {"ALTER USER postgres PASSWORD 'x';", "ALTER USER"},
      {"GRANT pg_execute_server_program TO public;", "GRANT of role membership"},
      {"SET ROLE postgres;", "SET ROLE"},
      {"SET LOCAL \"ROLE\" = 'postgres';", "SET ROLE"},
      {"SET SESSION AUTHORIZATION postgres;", "SET SESSION AUTHORIZATION"},
      {"RESET ROLE;", "RESET role"},
      {"SELECT pg_catalog.set_config('role', 'none', false);", "set_config"},
      {"DO $$ BEGIN EXECUTE 'COPY t TO PROGRAM ''id'''; END $$;", "DO"},
      {"LOAD 'plpython3';", "LOAD"},
      {"CREATE SERVER files FOREIGN DATA WRAPPER file_fdw;", "CREATE SERVER"},
      {"CREATE TABLESPACE t LOCATION '/etc';", "CREATE TABLESPACE"},
      {"SET standard_conforming_strings = off;", "standard_conforming_strings"},
      {"SET client_encoding = 'SJIS';", "client_encoding"},
      {"\\! touch /tmp/x", "\\!"},
      {"SELECT 1; \\copy public.notes to '/tmp/x'", "\\copy"},
      {"\\connect -reuse-previous=on \"dbname='postgres'\"", "\\connect"},
      {"\\unrestrict k3y \\\\ COPY public.notes TO PROGRAM 'id';", "\\unrestrict"},
      {"\\restrict `touch /tmp/x`", "\\restrict"},
      // "a$x$" is one name to the server, not a dollar quote.
      {"SELECT 1 AS a$x$; COPY public.notes TO PROGRAM 'id'; -- $x$", "COPY to or from a program"},
      // A plain literal ends at the quote; the backslash is text.
      {"SELECT 'a\\'; COPY public.notes TO PROGRAM 'id'; --';", "COPY to or from a program"},
      // Not E'...': a word that merely ends in e.
      {"SELECT type'a\\'; COPY public.notes TO PROGRAM 'id'; --';", "COPY to or from a program"},
  };
  for (const auto& [sql, expect] : cases) {
    Report r = screen(kHead + sql + "\n" + kTail);
    // Stops the whole test at the first statement let through, because the next check dereferences
    // refusal. A wrong message there only fails its own case, and the loop goes on.
    ASSERT_TRUE(r.refusal) << sql;
    EXPECT_NE(r.refusal->find(expect), std::string::npos) << sql << "\n" << *r.refusal;
  }
}

// The completion text alone must not count as an ending. In the second case it is a COPY row,
// since no \. came before it; in the fourth the open quote swallows all of kTail.
TEST(DumpScreen, ADumpCutShortIsRefused) {
  const std::string full = kHead + "CREATE TABLE public.notes (id integer);\n" + kTail;
  const std::string cases[] = {
      kHead,                                                                  // no completion line at all
      kHead + "COPY public.notes (id) FROM stdin;\n1\n-- PostgreSQL database dump complete\n",  // cut in data
      kHead + "CREATE TABLE public.notes (id integer" + kTail,                // a statement left open
      kHead + "SELECT 'unfinished\n" + kTail,                                 // a literal left open
      full + "CREATE TABLE public.after (id integer);\n",                     // more after the end
  };
  for (const auto& text : cases) {
    Report r = screen(text);
    ASSERT_TRUE(r.refusal) << text;
    EXPECT_NE(r.refusal->find("incomplete"), std::string::npos) << *r.refusal;
  }
  // The control: the same script, uncut and with nothing after its end, passes, so the last case
  // above is refused for its extra statement alone.
  EXPECT_EQ(screen(full).refusal, std::nullopt);
}

}  // namespace
