"""The plain-Python twin of the native modules: zem_twin.actor for zem_actor_openai.actor and
zem_twin.drawsmith for drawsmith, each doing the same steps in the same order."""
