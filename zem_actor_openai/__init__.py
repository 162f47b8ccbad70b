from .actor import GptActor, GptMindset

__all__ = ["GptActor", "GptMindset"]
