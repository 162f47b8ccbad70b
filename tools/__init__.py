"""Project tooling: ask, the bundled OpenAI-compatible server, set-up helpers."""
