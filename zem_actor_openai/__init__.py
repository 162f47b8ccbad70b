try:
    from .actor import GptActor, GptMindset
except ModuleNotFoundError as missing:
    # A checkout's source folder holds no built module, and it hides the installed package
    # whenever the checkout's root comes first on sys.path (the current folder, for `python -c`,
    # `python -m` and an interactive session). Said plainly rather than "No module named ...".
    if missing.name != __name__ + ".actor" or not __import__("os").path.isfile(
        __import__("os").path.join(__path__[0], "actor_module.cpp")
    ):
        raise
    raise ImportError(
        f"zem_actor_openai was imported from its source folder {__path__[0]}, which holds no "
        "built modules and hides the installed package: the repository root is on sys.path "
        "(it is the current folder). Start Python from another folder, or put the built "
        "package's folder (site-packages, or build/tree) before the root on the path.",
        name=__name__,
    ) from None

__all__ = ["GptActor", "GptMindset"]
