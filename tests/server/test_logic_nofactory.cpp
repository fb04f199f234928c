// Exports one function but no GetLogicEvent, so a factory lookup finds nothing.
extern "C" int NotTheFactory() { return 0; }
