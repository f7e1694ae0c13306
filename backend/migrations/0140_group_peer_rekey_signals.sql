-- Signals that a group member's key changed or that a member left: every other member's
-- device rotates the group's key epoch on one. Only the server's own roles write them;
-- the active members of the group read them, live through the publication and in the
-- catch-up of the last day.
create table if not exists public.group_peer_rekey_signals (
    id               uuid primary key default gen_random_uuid(),
    conversation_id  uuid not null references public.conversations (id) on delete cascade,
    affected_user_id uuid not null,
    -- "leave" when the member left, else the id of the member's newly published key.
    public_key_id    text not null,
    created_at       timestamptz not null default now()
);
create index if not exists group_peer_rekey_signals_recent
    on public.group_peer_rekey_signals (conversation_id, created_at desc);

alter table public.group_peer_rekey_signals enable row level security;
revoke all on public.group_peer_rekey_signals from anon, authenticated;
grant select on public.group_peer_rekey_signals to authenticated;
grant all on public.group_peer_rekey_signals to service_role;

drop policy if exists group_peer_rekey_signals_read_by_members on public.group_peer_rekey_signals;
create policy group_peer_rekey_signals_read_by_members on public.group_peer_rekey_signals
    for select to authenticated
    using (public.messages_caller_is_active_member(conversation_id));

-- The messaging client's channel listens for these rows beside its messages; a channel
-- that names a table outside the publication is served no row changes at all.
do $$
begin
    if not exists (select 1 from pg_publication_tables
                   where pubname = 'supabase_realtime' and schemaname = 'public'
                     and tablename = 'group_peer_rekey_signals') then
        alter publication supabase_realtime add table public.group_peer_rekey_signals;
    end if;
end
$$;
