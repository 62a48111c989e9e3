"""Rooms in a PostgreSQL database, shared by every server node (and bot worker) that
names it: ``postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE[?OPTIONS]``.

The driver is psycopg 3 with its pool (``psycopg_pool.AsyncConnectionPool``): it is
maintained by PostgreSQL's own community, speaks asyncio natively (no thread per
query), ships binary wheels (``psycopg[binary]``: no compiler, no libpq headers), and
its pool checks connections back in, replaces broken ones and reconnects with a backoff
on its own. It takes libpq's URLs and options as they are (``sslmode``, ``PGPASSWORD``,
``~/.pgpass``...). asyncpg would be as fast, but it is maintained by a single company,
speaks its own protocol implementation rather than libpq (so none of libpq's options
and files), and its pool is less forthcoming about broken connections.

Options of the URL's query that are the store's own (the others go to libpq):

* ``pool_size=N``: at most N connections per process (default ``DEFAULT_POOL_SIZE``);
  one is kept open at least;
* ``timeout=SECONDS``: how long a request may wait for the database: for a connection
  from the pool, and for a statement (the server's ``statement_timeout``); the store
  gives up on an answer ``DEADLINE_MARGIN`` later whatever the server does, so a stuck
  database never hangs a request (default ``DEFAULT_TIMEOUT``). libpq's own
  ``connect_timeout`` defaults to it too.

Rooms are rows of ``varno_rooms``. Each method is one statement in autocommit (one
round trip, atomic); ``update`` is the compare-and-set on the version in one ``UPDATE
... WHERE id = %s AND version = %s``. Commits are as durable as the server is set to
make them (``synchronous_commit``, on by default): nothing is acknowledged before the
server says it is committed.

The schema is created or brought up to date when a store opens, in one transaction
under an advisory lock, so that nodes starting together migrate it once; its version is
the one row of ``varno_schema``. ``MIGRATIONS[n]`` brings version n to n + 1.

A database that cannot be reached raises ``StoreUnavailable``: a connection refused or
lost, no connection free within the timeout, a statement past its deadline. A read that
fails on a broken connection (the server restarted since the connection was opened) is
tried once more on a new one, after the pool has dropped every connection it had: after
a restart, the first requests find the database again. A write is never tried twice: if
its connection broke, whether it happened is for the next read to say.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Awaitable, Callable, Sequence
from dataclasses import dataclass
from typing import Any, Final, TypeVar
from urllib.parse import parse_qsl, quote, urlencode, urlsplit, urlunsplit

import psycopg
from psycopg import AsyncConnection
from psycopg.errors import QueryCanceled
from psycopg_pool import AsyncConnectionPool, PoolTimeout

from . import RoomSummary, StoredRoom, StoreUnavailable, StoreURLError, WaitingRoom, shown_url

T = TypeVar("T")
Connection = AsyncConnection[tuple[Any, ...]]

log = logging.getLogger("varno_serve")

DEFAULT_POOL_SIZE: Final = 10
MAX_POOL_SIZE: Final = 1000
DEFAULT_TIMEOUT: Final = 5.0
# The store's own deadline is this much later than the server's, which ends a slow
# statement with a clean error first.
DEADLINE_MARGIN: Final = 1.0
# While the database is unreachable, a request waits this long at most for a
# connection (rather than ``timeout``): the pool keeps trying to reconnect meanwhile.
DOWN_WAIT: Final = 0.5
# How long a node may wait for another's migration (under the advisory lock).
SETUP_SECONDS: Final = 60.0
# ``healthy`` answers within this.
HEALTH_SECONDS: Final = 1.0
# A broken connection drops the pool's others at most once in this many seconds (many
# requests failing together are one event).
DRAIN_SECONDS: Final = 1.0
# The key of the advisory lock held while the schema is created or migrated: "varno".
SCHEMA_LOCK: Final = 0x7661726E6F

# MIGRATIONS[n]: the statements that bring the schema from version n to n + 1 (0: an
# empty database). The schema's version is len(MIGRATIONS). Identifiers are compared
# byte by byte (COLLATE "C"), as SQLite does: the listings' order and their cursor do not
# depend on the database's locale. Times are seconds since the epoch, as doubles, taken
# from the clock of the node that made the change.
MIGRATIONS: list[Sequence[str]] = [
    (
        """CREATE TABLE varno_rooms (
            id text COLLATE "C" PRIMARY KEY,
            version bigint NOT NULL,
            board bytea NOT NULL,
            host text NOT NULL,
            mode text NOT NULL,
            free_seat text,
            bot_to_move boolean NOT NULL,
            over boolean NOT NULL,
            moves integer NOT NULL,
            changed double precision NOT NULL,
            bot_due double precision
        )""",
        # The lobby's list, the sweep of old rooms, and the rooms waiting for the bot.
        "CREATE INDEX varno_rooms_open ON varno_rooms (changed) WHERE NOT over AND free_seat IS NULL",
        "CREATE INDEX varno_rooms_changed ON varno_rooms (changed)",
        "CREATE INDEX varno_rooms_waiting ON varno_rooms (bot_due, id) WHERE bot_due IS NOT NULL",
    ),
]

_COLUMNS = "id, version, board, host, mode, free_seat, bot_to_move, over, moves, bot_due"


@dataclass(frozen=True)
class Settings:
    """A store URL read: what goes to libpq, the store's own options, and the URL as it
    may be shown."""

    conninfo: str
    pool_size: int
    timeout: float
    shown: str


def check_url(rest: str) -> Settings:
    """The settings of ``postgresql://`` + ``rest``; ``StoreURLError`` if its options are
    wrong."""
    url = f"postgresql://{rest}"
    shown = shown_url(url)
    try:
        parts = urlsplit(url)
        parts.port  # noqa: B018 (a port that is no number raises here)
    except ValueError as wrong:
        raise StoreURLError(f"{shown!r}: {wrong}") from None
    pairs = parse_qsl(parts.query, keep_blank_values=True)
    own = {name: value for name, value in pairs if name in ("pool_size", "timeout")}
    pairs = [(name, value) for name, value in pairs if name not in own]
    try:
        pool_size = int(own.get("pool_size", DEFAULT_POOL_SIZE))
        timeout = float(own.get("timeout", DEFAULT_TIMEOUT))
    except ValueError:
        raise StoreURLError(f"{shown!r}: pool_size is a whole number, timeout seconds") from None
    if not 1 <= pool_size <= MAX_POOL_SIZE:
        raise StoreURLError(f"{shown!r}: pool_size must be from 1 to {MAX_POOL_SIZE}")
    if not 0.1 <= timeout <= 3600:
        raise StoreURLError(f"{shown!r}: timeout must be from 0.1 to 3600 seconds")
    if not any(name == "connect_timeout" for name, _ in pairs):
        # libpq's unit is whole seconds, and it takes 2 at least.
        pairs.append(("connect_timeout", str(max(2, round(timeout)))))
    conninfo = urlunsplit(parts._replace(query=urlencode(pairs, quote_via=quote)))
    return Settings(conninfo=conninfo, pool_size=pool_size, timeout=timeout, shown=shown)


async def open_postgresql(rest: str, clock: Callable[[], float] = time.time) -> PostgresRoomStore:
    """The store of ``postgresql://`` + ``rest`` (``postgres://`` alike), its schema up to
    date; ``StoreUnavailable`` if the database does not answer."""
    return await PostgresRoomStore.open(check_url(rest), clock)


def _unavailable(what: str, failure: BaseException) -> StoreUnavailable:
    reason = str(failure).strip().splitlines()[0] if str(failure).strip() else type(failure).__name__
    return StoreUnavailable(f"{what}: {reason}")


class PostgresRoomStore:
    """Rooms in a PostgreSQL database (``RoomStore``), shared by every process that
    opens it."""

    shared = True

    def __init__(self, pool: AsyncConnectionPool[Connection], settings: Settings,
                 clock: Callable[[], float]) -> None:
        self._pool = pool
        self._settings = settings
        self._clock = clock
        self._changed = 0.0
        self._deadline = settings.timeout + DEADLINE_MARGIN
        # Whether the last attempt found the database unreachable; when the pool last
        # dropped its connections.
        self._down = False
        self._drained = 0.0
        # The statements under way (some perhaps given up on, and unwinding).
        self._tasks: set[asyncio.Task[Any]] = set()

    @classmethod
    async def open(cls, settings: Settings,
                   clock: Callable[[], float] = time.time) -> PostgresRoomStore:
        milliseconds = str(round(settings.timeout * 1000))

        async def configure(connection: Connection) -> None:
            # Every statement of the store ends within the timeout, and a transaction
            # left open by a process that stopped answering is ended by the server.
            await connection.execute(
                "SELECT set_config('statement_timeout', %s, false),"
                " set_config('idle_in_transaction_session_timeout', %s, false)",
                (milliseconds, milliseconds))

        pool: AsyncConnectionPool[Connection] = AsyncConnectionPool(
            settings.conninfo, min_size=1, max_size=settings.pool_size, open=False,
            name="varno-store", timeout=settings.timeout,
            # A connection that cannot be made is tried again with a backoff for this
            # long, then given up: the next request that needs one tries at once.
            reconnect_timeout=settings.timeout,
            kwargs={"autocommit": True, "application_name": "varno"}, configure=configure)
        try:
            await pool.open(wait=True, timeout=settings.timeout)
        except PoolTimeout as failure:
            await pool.close()
            raise StoreUnavailable(
                f"{settings.shown}: no connection within {settings.timeout:g} s") from failure
        store = cls(pool, settings, clock)
        try:
            await store._set_up()
        except BaseException:
            await pool.close()
            raise
        return store

    def __repr__(self) -> str:
        return f"PostgresRoomStore({self._settings.shown!r})"

    # -- the schema ----------------------------------------------------------------------

    async def _set_up(self) -> None:
        """Creates the schema or brings it up to date, in one transaction under the
        advisory lock; reads the time of the last change."""

        async def set_up(connection: Connection) -> float:
            async with connection.transaction():
                await connection.execute(
                    "SELECT set_config('statement_timeout', %s, true)",
                    (str(round(SETUP_SECONDS * 1000)),))
                await connection.execute("SELECT pg_advisory_xact_lock(%s)", (SCHEMA_LOCK,))
                await connection.execute(
                    "CREATE TABLE IF NOT EXISTS varno_schema (version integer NOT NULL)")
                row = await (await connection.execute("SELECT version FROM varno_schema")).fetchone()
                if row is None:
                    await connection.execute("INSERT INTO varno_schema VALUES (0)")
                version = 0 if row is None else int(row[0])
                latest = len(MIGRATIONS)
                for step in range(version, latest):
                    for statement in MIGRATIONS[step]:
                        await connection.execute(statement)
                if version < latest:
                    await connection.execute("UPDATE varno_schema SET version = %s", (latest,))
                    log.info("%s: the schema brought from version %d to %d", self._settings.shown,
                             version, latest)
                elif version > latest:
                    # Never lowered: a newer server wrote it.
                    log.warning("%s: the schema is of version %d, newer than this server's "
                                "(%d)", self._settings.shown, version, latest)
                last = await (await connection.execute(
                    "SELECT COALESCE(MAX(changed), 0) FROM varno_rooms")).fetchone()
                return float(last[0]) if last is not None else 0.0

        self._changed = await self._run(set_up, deadline=SETUP_SECONDS + DEADLINE_MARGIN)

    # -- running statements ------------------------------------------------------------------

    async def _run(self, work: Callable[[Connection], Awaitable[T]], *, retry: bool = False,
                   deadline: float | None = None) -> T:
        """``work`` on a connection of the pool, within the store's deadline;
        ``StoreUnavailable`` if the database cannot be reached or does not answer in
        time. ``retry``: ``work`` only reads, and is tried once more on a new connection
        if its connection was broken.

        The work runs as a task of its own: given up on at the deadline, it unwinds in
        the background (psycopg asks the server to cancel the statement) while the
        request is answered at once."""
        task = asyncio.ensure_future(self._attempts(work, retry))
        # Kept until it ends, even when nobody waits for it any more (its request was
        # answered, or went away): a write ends as it would have, and is not lost track of.
        self._tasks.add(task)
        task.add_done_callback(self._ended)
        limit = self._deadline if deadline is None else deadline
        try:
            return await asyncio.wait_for(asyncio.shield(task), limit)
        except TimeoutError:
            self._down = True
            task.cancel()
            raise StoreUnavailable(
                f"{self._settings.shown}: no answer within {limit:g} s") from None

    def _ended(self, task: asyncio.Task[Any]) -> None:
        self._tasks.discard(task)
        if not task.cancelled():
            task.exception()    # retrieved: whoever waited for it has seen it, or left

    async def _attempts(self, work: Callable[[Connection], Awaitable[T]], retry: bool) -> T:
        try:
            return await self._attempt(work)
        except (psycopg.OperationalError, psycopg.InterfaceError) as failure:
            broken = not isinstance(failure, (PoolTimeout, QueryCanceled))
            if broken:
                # The next attempt needs a new connection: if none can be made at
                # once, the database is down.
                self._down = True
                await self._drain()
            if not (retry and broken):
                self._down = True
                raise _unavailable(self._settings.shown, failure) from failure
        try:
            return await self._attempt(work)
        except (psycopg.OperationalError, psycopg.InterfaceError) as failure:
            self._down = True
            raise _unavailable(self._settings.shown, failure) from failure

    async def _attempt(self, work: Callable[[Connection], Awaitable[T]]) -> T:
        wait = DOWN_WAIT if self._down else self._settings.timeout
        async with self._pool.connection(timeout=wait) as connection:
            result = await work(connection)
        self._down = False
        return result

    async def _drain(self) -> None:
        """Drops the pool's idle connections (a broken one says the server may have
        restarted: they are all broken then); those in use are dropped when given back.
        The pool opens new ones."""
        now = time.monotonic()
        if now - self._drained >= DRAIN_SECONDS:
            self._drained = now
            log.warning("%s: a connection was lost; opening new ones", self._settings.shown)
            await self._pool.drain()

    def _tick(self) -> float:
        # As the SQLite store: the time of the change, kept increasing within the process.
        self._changed = max(self._clock(), self._changed + 1e-6)
        return self._changed

    async def _fetch(self, query: str, params: Sequence[Any]) -> list[tuple[Any, ...]]:
        """The rows of a read."""

        async def read(connection: Connection) -> list[tuple[Any, ...]]:
            return await (await connection.execute(query, params)).fetchall()

        return await self._run(read, retry=True)

    async def _write(self, query: str, params: Sequence[Any]) -> list[tuple[Any, ...]]:
        """The rows a write returns (``RETURNING``), or one row of its row count."""

        async def write(connection: Connection) -> list[tuple[Any, ...]]:
            cursor = await connection.execute(query, params)
            if cursor.description is None:
                return [(cursor.rowcount,)]
            return await cursor.fetchall()

        return await self._run(write)

    # -- RoomStore ----------------------------------------------------------------------------

    async def create(self, room: StoredRoom) -> None:
        await self._write(
            f"INSERT INTO varno_rooms ({_COLUMNS}, changed)"
            " VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s)",
            (room.room_id, room.version, room.board, room.host, room.mode, room.free_seat,
             room.bot_to_move, room.over, room.moves, room.bot_due, self._tick()))

    async def load(self, room_id: str) -> StoredRoom | None:
        rows = await self._fetch(f"SELECT {_COLUMNS} FROM varno_rooms WHERE id = %s", (room_id,))
        if not rows:
            return None
        row = rows[0]
        return StoredRoom(room_id=row[0], version=int(row[1]), board=bytes(row[2]), host=row[3],
                          mode=row[4], free_seat=row[5], bot_to_move=bool(row[6]),
                          over=bool(row[7]), moves=int(row[8]), bot_due=row[9])

    async def version(self, room_id: str) -> int | None:
        rows = await self._fetch("SELECT version FROM varno_rooms WHERE id = %s", (room_id,))
        return int(rows[0][0]) if rows else None

    async def update(self, room: StoredRoom) -> bool:
        rows = await self._write(
            "UPDATE varno_rooms SET version = %s, board = %s, host = %s, free_seat = %s,"
            " bot_to_move = %s, over = %s, moves = %s, bot_due = %s, changed = %s"
            " WHERE id = %s AND version = %s",
            (room.version, room.board, room.host, room.free_seat, room.bot_to_move, room.over,
             room.moves, room.bot_due, self._tick(), room.room_id, room.version - 1))
        return bool(rows[0][0] == 1)

    async def open_rooms(self, limit: int) -> list[RoomSummary]:
        rows = await self._fetch(
            "SELECT id, mode, moves FROM varno_rooms WHERE NOT over AND free_seat IS NULL"
            " ORDER BY changed DESC LIMIT %s", (limit,))
        return [RoomSummary(room_id=r[0], mode=r[1], moves=int(r[2])) for r in rows]

    async def rooms_waiting_for_bot(self, after: WaitingRoom | None,
                                    limit: int) -> list[WaitingRoom]:
        if after is None:
            rows = await self._fetch(
                "SELECT id, version, bot_due FROM varno_rooms WHERE bot_due IS NOT NULL"
                " ORDER BY bot_due, id LIMIT %s", (limit,))
        else:
            rows = await self._fetch(
                "SELECT id, version, bot_due FROM varno_rooms WHERE bot_due IS NOT NULL"
                " AND (bot_due, id) > (%s, %s) ORDER BY bot_due, id LIMIT %s",
                (after.due, after.room_id, limit))
        return [WaitingRoom(room_id=r[0], version=int(r[1]), due=float(r[2])) for r in rows]

    async def delete_untouched(self, before: float, limit: int) -> list[str]:
        # Rows another node is deleting (or changing) at the same time are skipped, not
        # waited for: the sweeps of several nodes share the work.
        rows = await self._write(
            "WITH gone AS (DELETE FROM varno_rooms WHERE id IN ("
            "SELECT id FROM varno_rooms WHERE changed < %s ORDER BY changed LIMIT %s"
            " FOR UPDATE SKIP LOCKED) RETURNING id, changed)"
            " SELECT id FROM gone ORDER BY changed, id", (before, limit))
        return [r[0] for r in rows]

    async def healthy(self) -> bool:
        async def ping(connection: Connection) -> bool:
            row = await (await connection.execute("SELECT 1")).fetchone()
            return row == (1,)

        try:
            return await self._run(ping, retry=True, deadline=HEALTH_SECONDS)
        except StoreUnavailable:
            return False

    async def close(self) -> None:
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self._pool.close()
