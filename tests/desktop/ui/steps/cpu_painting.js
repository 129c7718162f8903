// The locked screen painted, then held until the test ends the program.
await wait(() => $('#vault-list'), 'the locked screen');
await shot('painted');
await new Promise(() => {});
