"""Where rooms are kept between moves and across restarts.

``RoomStore`` is the whole interface the server uses. Its methods are coroutines: a
backend may run a blocking driver on threads of its own (``sqlite``) or use an
asynchronous one (``postgresql``). A store shared by several server processes says so
(``shared``): its ``update`` refuses a write that was not made on the version it
replaces, which keeps two processes from both applying a move to the same position, and
the room service asks it for a room's ``version`` before trusting the copy it keeps in
memory, so that a move made by another process is never missed.

A store that cannot be reached (the database server down, a connection lost, a query
past its deadline) raises ``StoreUnavailable``: the request is refused as a whole
(503), and nothing is acknowledged that was not stored.

``open_store`` picks the backend from a URL (``sqlite:///srv/varno/rooms.db``,
``postgresql://varno@db.example:5432/varno``); a new backend is one more entry in
``BACKENDS``. ``shown_url`` is a URL as it may be logged: without its password.
"""

from __future__ import annotations

import importlib
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Final, Literal, Protocol
from urllib.parse import parse_qsl, quote, urlencode, urlsplit, urlunsplit

Mode = Literal["bot", "humans"]


@dataclass(frozen=True)
class StoredRoom:
    """A room as the store keeps it. ``board`` is the pickled board and ``host`` the JSON
    of everything else; the other fields repeat what listings and restarts look for.

    ``bot_due`` is set while the room waits for the bot's search (its game has started
    and the bot is to move): where the search stands in the bot's queue, a time in
    seconds since the epoch (``varno_serve.bots.due``). The rooms waiting after a restart
    are taken up in that order.
    """

    room_id: str
    version: int
    board: bytes
    host: str
    mode: Mode
    free_seat: Literal["A", "B"] | None
    bot_to_move: bool
    over: bool
    moves: int
    bot_due: float | None = None


@dataclass(frozen=True)
class WaitingRoom:
    """A room waiting for the bot's search: at which version, and when it is due."""

    room_id: str
    version: int
    due: float


@dataclass(frozen=True)
class RoomSummary:
    """A line of the lobby's list of rooms."""

    room_id: str
    mode: Mode
    moves: int


class StoreUnavailable(Exception):
    """The store cannot be reached now (its server is down, a connection was lost, or it
    did not answer in time): what was asked may be asked again after ``retry_after``
    seconds. A write that failed so may or may not have happened; the store knows."""

    def __init__(self, message: str, retry_after: float = 1.0) -> None:
        super().__init__(message)
        self.retry_after = retry_after


class RoomStore(Protocol):
    # Whether other processes change the same rooms (a database server): then a room kept
    # in memory is only used once ``version`` says it is still the stored one.
    shared: bool

    async def create(self, room: StoredRoom) -> None:
        """Stores a new room, durably before returning; fails if the identifier is taken."""

    async def load(self, room_id: str) -> StoredRoom | None:
        """The room as last committed, or None if there is no such room."""

    async def update(self, room: StoredRoom) -> bool:
        """Replaces version ``room.version - 1`` of the room by ``room``, atomically and
        durably before returning; False (and nothing written) if the stored version is
        another."""

    async def open_rooms(self, limit: int) -> list[RoomSummary]:
        """Rooms whose game is not over and whose seats are all held (no seat waits for
        an invited player), the most recently changed first."""

    async def rooms_waiting_for_bot(self, after: WaitingRoom | None,
                                    limit: int) -> list[WaitingRoom]:
        """At most ``limit`` of the rooms waiting for the bot's search (those stored with
        a ``bot_due``), in the order they are due (then by identifier), from the first
        one after ``after``: a restart takes them up a few at a time."""

    async def delete_untouched(self, before: float, limit: int) -> list[str]:
        """Deletes at most ``limit`` rooms last created or changed before ``before``
        (seconds since the epoch), the oldest first, in one short transaction; their
        identifiers. A sweep calls it until it deletes fewer than ``limit``."""

    async def version(self, room_id: str) -> int | None:
        """The room's stored version, or None if there is no such room (one indexed
        read: what a shared store is asked before a room in memory is trusted)."""

    async def healthy(self) -> bool:
        """Whether the store answers now (quickly; never raises)."""

    async def close(self) -> None: ...


class StoreURLError(ValueError):
    """A store URL that names no backend, or that its backend cannot use."""


# scheme -> "module:function"; the function takes what follows "scheme://" and opens
# the store. Backends are imported only when chosen.
BACKENDS: Final = {
    "sqlite": "varno_serve.store.sqlite:open_sqlite",
    "postgresql": "varno_serve.store.postgresql:open_postgresql",
    "postgres": "varno_serve.store.postgresql:open_postgresql",
}
# What a backend needs beyond the extra "serve", to say when it is missing.
EXTRAS: Final = {"postgresql": "cluster", "postgres": "cluster"}


async def open_store(url: str) -> RoomStore:
    """The store that ``url`` names: ``sqlite://PATH`` (``sqlite:///abs/rooms.db``,
    ``sqlite://rooms.db`` relative to the working directory), or
    ``postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE[?OPTIONS]`` (``postgres://``
    alike; see ``varno_serve.store.postgresql``). ``StoreUnavailable`` if a database
    server does not answer."""
    opener, _ = _backend(url)
    return await opener(url.partition("://")[2])


def check_store_url(url: str) -> str:
    """``url`` if it names a known backend whose library is installed and whose options
    it can use; ``StoreURLError`` otherwise (for the command line, before anything is
    opened)."""
    _, check = _backend(url)
    if check is not None:
        check(url.partition("://")[2])
    return url


def shown_url(url: str) -> str:
    """``url`` as it may be shown or logged: its password, in the address or as an
    option, replaced by ``***``."""
    try:
        parts = urlsplit(url)
        netloc = parts.netloc
        user, at, host = netloc.rpartition("@")
        if at and ":" in user:
            netloc = f"{user.partition(':')[0]}:***@{host}"
        pairs = parse_qsl(parts.query, keep_blank_values=True)
        query = parts.query
        if any(name == "password" for name, _ in pairs):
            query = urlencode([(name, "***" if name == "password" else value)
                               for name, value in pairs], quote_via=quote, safe="*")
        if (netloc, query) == (parts.netloc, parts.query):
            return url      # nothing hidden: as it was written
        return urlunsplit(parts._replace(netloc=netloc, query=query))
    except ValueError:
        return "(a store URL that does not parse)"


Opener = Callable[[str], Awaitable[RoomStore]]
Check = Callable[[str], object]


def _backend(url: str) -> tuple[Opener, Check | None]:
    """The opener of the backend ``url`` names, and its check of a URL (if it has one)."""
    scheme, sep, rest = url.partition("://")
    if not sep or scheme not in BACKENDS:
        known = ", ".join(f"{name}://..." for name in BACKENDS)
        raise StoreURLError(f"not a store URL: {shown_url(url)!r} (known: {known})")
    if not rest:
        raise StoreURLError(f"{url!r} names no place to keep the rooms")
    module_name, _, name = BACKENDS[scheme].partition(":")
    try:
        module = importlib.import_module(module_name)
    except ImportError as missing:
        extra = EXTRAS.get(scheme, "serve")
        raise StoreURLError(f"{scheme}:// needs the {extra} extra ({missing.name} is missing): "
                            f"pip install 'varno[{extra}]'") from None
    opener: Opener = getattr(module, name)
    check: Check | None = getattr(module, "check_url", None)
    return opener, check
