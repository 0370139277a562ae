// Validates a CycloneDX 1.5 JSON document against CycloneDX's published schema, as the CycloneDX
// JavaScript library's own JSON validator does (ajv, its formats, the SPDX and JSF schemas the BOM
// schema refers to); run through testbed/release/cyclonedx.sh, which pins and checks the packages.
//   node validatebom.js NODE_MODULES BOM
'use strict';
const fs = require('fs');
const path = require('path');
const [modules, bomFile] = process.argv.slice(2);
const Ajv = require(path.join(modules, 'ajv')).default;
const addFormats = require(path.join(modules, 'ajv-formats')).default;
const schemas = path.join(modules, '@cyclonedx/cyclonedx-library/res/schema');
const read = (name) => JSON.parse(fs.readFileSync(path.join(schemas, name), 'utf-8'));

const ajv = new Ajv({
  useDefaults: false, strict: false, strictSchema: false, addUsedSchema: false,
  schemas: {
    'http://cyclonedx.org/schema/spdx.SNAPSHOT.schema.json': read('spdx.SNAPSHOT.schema.json'),
    'http://cyclonedx.org/schema/jsf-0.82.SNAPSHOT.schema.json': read('jsf-0.82.SNAPSHOT.schema.json'),
  },
});
addFormats(ajv);
// The library adds these two from ajv-formats-draft2019; the release's BOM has no e-mail
// address, and an IRI reference is any string there too.
ajv.addFormat('idn-email', /^[^\s@]+@[^\s@]+$/);
ajv.addFormat('iri-reference', true);
const validate = ajv.compile(read('bom-1.5.SNAPSHOT.schema.json'));
const bom = JSON.parse(fs.readFileSync(bomFile, 'utf-8'));
if (bom.specVersion !== '1.5') {
  console.log(`specVersion is ${JSON.stringify(bom.specVersion)}, not "1.5"`);
  process.exit(1);
}
if (validate(bom)) {
  console.log('valid');
} else {
  for (const error of validate.errors) {
    console.log(`${error.instancePath || '/'}: ${error.message} ${JSON.stringify(error.params)}`);
  }
  process.exit(1);
}
