"""Validates configuration documents against the configuration's JSON Schema.

Usage: check_schema.py SCHEMA DOCUMENTS, where DOCUMENTS is a file holding a JSON list of
documents. Prints one line per document, in order: "valid", or "invalid: " with the place
and the reason the validator gives. The schema is checked against its own draft's
meta-schema first, with the validator its "$schema" names, so a schema that an editor
would misread fails here (exit status 2) rather than passing every document.
One run for the whole list: starting Python once per document would cost seconds.
"""
import json
import sys

import jsonschema
from jsonschema.validators import validator_for

schema_file, documents_file = sys.argv[1:3]
with open(schema_file, encoding="utf-8") as f:
    schema = json.load(f)
with open(documents_file, encoding="utf-8") as f:
    documents = json.load(f)

# Without a "$schema" the library would quietly pick its newest draft.
if "$schema" not in schema:
    sys.exit("the schema names no draft in $schema")
validator_class = validator_for(schema)
try:
    validator_class.check_schema(schema)
except jsonschema.SchemaError as e:
    print(f"the schema is not valid {validator_class.__name__}: {e.message}", file=sys.stderr)
    sys.exit(2)
validator = validator_class(schema)

for document in documents:
    error = jsonschema.exceptions.best_match(validator.iter_errors(document))
    if error is None:
        print("valid")
    else:
        place = error.json_path
        print(f"invalid: {place}: {error.message}".replace("\n", " "))
