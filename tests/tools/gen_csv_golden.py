#!/usr/bin/env python3
"""Golden table of CSV reading: what csv.DictReader gives for a file opened with
encoding="utf-8-sig", newline="" (the header row names the columns). Writes
tests/fixtures/catalog/csv_records.json: a list of {"name", "text", "records"} where each
record is a list of [column, cell] pairs in key order; a cell is a text, null for an empty or
absent cell (the missing-value marker), or a list for the cells past the header's width
(DictReader's None key, written "None")."""
import csv
import io
import json
import pathlib
import random

CASES = [
    ("plain", "name,user\nqa,{query}\n"),
    ("crlf", "name,user\r\nqa,{query}\r\nsum,{text}\r\n"),
    ("bare_cr", "name,user\rqa,{query}\rsum,{text}"),
    ("no_final_newline", "a,b\n1,2"),
    ("quoted_comma", 'a,b\n"x, y",z\n'),
    ("doubled_quote", 'a,b\n"say ""hi""",z\n'),
    ("embedded_newlines", 'a,b\n"line1\nline2\r\nline3",z\n'),
    ("embedded_cr", 'a,b\n"x\ry",z\n'),
    ("quote_in_unquoted", 'a,b\nx"y,z\n'),
    ("text_after_closing_quote", 'a,b\n"ab"cd,e\n'),
    ("unterminated_quote", 'a,b\n"open,z\nmore\n'),
    ("unterminated_empty_quote", 'a,b\nx,"'),
    ("empty_cells", "a,b,c\n,,\n1,,3\n"),
    ("empty_quoted_cell", 'a,b\n"",x\n'),
    ("short_row", "a,b,c\n1\n"),
    ("long_row", "a,b\n1,2,3,4\n"),
    ("blank_lines_skipped", "a,b\n\n1,2\n\r\n\n3,4\n"),
    ("header_only", "a,b\n"),
    ("empty_text", ""),
    ("bom", "\ufeffname,user\nqa,{query}\n"),
    ("bom_twice_keeps_second", "\ufeff\ufeffa\n1\n"),
    ("repeated_header", "a,b,a\n1,2,3\n"),
    ("spaces_kept", "a, b\n 1 , 2 \n"),
    ("unicode", "name,text\nq,h\u00e9llo \u4e16\u754c \U0001F600\n"),
    ("json_cell", 'name,config\nq,"{""retry_config"": {""max_retries"": 2}}"\n'),
    ("nul_in_cell", "a,b\nx\x00y,z\n"),
    ("blank_first_line", "\na,b\n1,2\n"),
    ("only_commas", "a,b\n,\n"),
    ("quote_then_newline_in_unquoted", 'a\nx"\n'),
    ("quoted_header", '"n,1",b\n1,2\n'),
    ("tab_not_a_delimiter", "a\tb\n1\t2\n"),
    ("cr_lf_inside_quotes_at_end", 'a\n"x\r\n'),
]


def records_of(text):
    reader = csv.DictReader(io.StringIO(text, newline=""))
    out = []
    for row in reader:
        pairs = []
        for key, value in row.items():
            if key is None:
                pairs.append(["None", value])
            elif value is None or value == "":
                pairs.append([key, None])
            else:
                pairs.append([key, value])
        out.append(pairs)
    return out


def random_cases(rng, count):
    alphabet = ['a', 'b', ',', '"', '\n', '\r', ' ', '\u00e9']
    for n in range(count):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 30)))
        yield (f"random_{n}", text)


def main():
    rng = random.Random(5)
    cases = []
    for name, text in CASES + list(random_cases(rng, 60)):
        # What utf-8-sig decoding of the file's bytes gives.
        decoded = text.encode("utf-8").decode("utf-8-sig")
        cases.append({"name": name, "text": text, "records": records_of(decoded)})
    out = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "catalog" / "csv_records.json"
    out.write_text(json.dumps(cases, indent=1, ensure_ascii=True) + "\n")


if __name__ == "__main__":
    main()
