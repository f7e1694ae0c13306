-- Group key epochs and the per-member wraps of each epoch's key. Clients never write them
-- directly: rotate_group_epoch_atomic stores an epoch and all its wraps in one step.

create table if not exists public.group_encryption_epochs (
    conversation_id uuid not null references public.conversations (id) on delete cascade,
    epoch           integer not null check (epoch >= 1),
    created_by      uuid not null,
    reason          text,
    actor_key_id    uuid,
    created_at      timestamptz not null default now(),
    primary key (conversation_id, epoch)
);

create table if not exists public.group_key_wraps (
    conversation_id uuid not null,
    epoch           integer not null,
    target_user_id  uuid not null,
    ciphertext      text not null,
    iv              text not null,
    auth_tag        text,
    created_at      timestamptz not null default now(),
    primary key (conversation_id, epoch, target_user_id),
    foreign key (conversation_id, epoch)
        references public.group_encryption_epochs (conversation_id, epoch) on delete cascade
);

create index if not exists group_key_wraps_target on public.group_key_wraps (target_user_id);

alter table public.group_encryption_epochs enable row level security;
alter table public.group_key_wraps enable row level security;

revoke all on public.group_encryption_epochs from anon, authenticated;
revoke all on public.group_key_wraps from anon, authenticated;
grant select on public.group_encryption_epochs, public.group_key_wraps to authenticated;
grant all on public.group_encryption_epochs, public.group_key_wraps to service_role;

drop policy if exists group_epochs_read_by_participants on public.group_encryption_epochs;
create policy group_epochs_read_by_participants on public.group_encryption_epochs
    for select to authenticated
    using (public.is_conversation_participant(conversation_id, auth.uid()));

drop policy if exists group_key_wraps_read_by_target on public.group_key_wraps;
create policy group_key_wraps_read_by_target on public.group_key_wraps
    for select to authenticated
    using (target_user_id = auth.uid());

-- Stores epoch p_epoch of the conversation with its wraps, all or nothing. The caller is
-- the creator and an active participant; the epoch is the current one + 1; there is a wrap
-- for the creator and every target is an active participant (left_at null); p_actor_key_id,
-- when given, is the caller's active identity key. An epoch that exists already fails with
-- the unique violation 23505 (another device created it first).
create or replace function public.rotate_group_epoch_atomic(
    p_conversation_id uuid,
    p_epoch integer,
    p_creator_id uuid,
    p_reason text,
    p_wraps jsonb,
    p_actor_key_id uuid default null)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller  uuid := auth.uid();
    v_current integer;
begin
    if v_caller is null then
        raise exception 'rotate_group_epoch_atomic: not signed in' using errcode = 'insufficient_privilege';
    end if;
    if p_creator_id is distinct from v_caller then
        raise exception 'rotate_group_epoch_atomic: the creator must be the caller'
            using errcode = 'insufficient_privilege';
    end if;
    if not exists (select 1 from public.participants p
                   where p.conversation_id = p_conversation_id and p.user_id = v_caller
                     and p.left_at is null and coalesce(p.invite_status, 'accepted') = 'accepted') then
        raise exception 'rotate_group_epoch_atomic: the caller is not an active participant'
            using errcode = 'insufficient_privilege';
    end if;
    if p_actor_key_id is not null and not exists (
            select 1 from public.user_public_keys k
            where k.key_id = p_actor_key_id and k.user_id = v_caller and k.is_active) then
        raise exception 'rotate_group_epoch_atomic: p_actor_key_id is not the active identity key of the caller'
            using errcode = 'insufficient_privilege';
    end if;

    if exists (select 1 from public.group_encryption_epochs e
               where e.conversation_id = p_conversation_id and e.epoch = p_epoch) then
        raise exception 'rotate_group_epoch_atomic: epoch % of % exists already', p_epoch, p_conversation_id
            using errcode = 'unique_violation';
    end if;
    select coalesce(max(e.epoch), 0) into v_current
        from public.group_encryption_epochs e where e.conversation_id = p_conversation_id;
    if p_epoch is distinct from v_current + 1 then
        raise exception 'rotate_group_epoch_atomic: epoch must be % (the current epoch + 1)', v_current + 1
            using errcode = 'invalid_parameter_value';
    end if;

    if p_wraps is null or jsonb_typeof(p_wraps) <> 'array' or jsonb_array_length(p_wraps) = 0 then
        raise exception 'rotate_group_epoch_atomic: p_wraps must be a non-empty array'
            using errcode = 'invalid_parameter_value';
    end if;
    if exists (select 1 from jsonb_array_elements(p_wraps) w
               where coalesce(w ->> 'target_user_id', '') = '' or coalesce(w ->> 'ciphertext', '') = ''
                  or coalesce(w ->> 'iv', '') = '') then
        raise exception 'rotate_group_epoch_atomic: every wrap needs target_user_id, ciphertext and iv'
            using errcode = 'invalid_parameter_value';
    end if;
    if (select count(*) from jsonb_array_elements(p_wraps))
       <> (select count(distinct w ->> 'target_user_id') from jsonb_array_elements(p_wraps) w) then
        raise exception 'rotate_group_epoch_atomic: one wrap per target'
            using errcode = 'invalid_parameter_value';
    end if;
    if not exists (select 1 from jsonb_array_elements(p_wraps) w
                   where (w ->> 'target_user_id')::uuid = v_caller) then
        raise exception 'rotate_group_epoch_atomic: a wrap for the creator is required'
            using errcode = 'invalid_parameter_value';
    end if;
    if exists (select 1 from jsonb_array_elements(p_wraps) w
               where not exists (select 1 from public.participants p
                                 where p.conversation_id = p_conversation_id
                                   and p.user_id = (w ->> 'target_user_id')::uuid
                                   and p.left_at is null)) then
        raise exception 'rotate_group_epoch_atomic: every wrap target must be an active participant'
            using errcode = 'invalid_parameter_value';
    end if;

    -- A concurrent creator of the same epoch meets the primary key here: 23505 as well.
    insert into public.group_encryption_epochs (conversation_id, epoch, created_by, reason, actor_key_id)
        values (p_conversation_id, p_epoch, v_caller, p_reason, p_actor_key_id);
    insert into public.group_key_wraps (conversation_id, epoch, target_user_id, ciphertext, iv, auth_tag)
        select p_conversation_id, p_epoch, (w ->> 'target_user_id')::uuid, w ->> 'ciphertext', w ->> 'iv', null
        from jsonb_array_elements(p_wraps) w;
end;
$$;

revoke all on function public.rotate_group_epoch_atomic(uuid, integer, uuid, text, jsonb, uuid) from public;
grant execute on function public.rotate_group_epoch_atomic(uuid, integer, uuid, text, jsonb, uuid)
    to authenticated, service_role;

-- New epochs reach the members' devices through the realtime channel where there is one.
do $$
begin
    if exists (select 1 from pg_publication where pubname = 'supabase_realtime')
       and not exists (select 1 from pg_publication_tables
                       where pubname = 'supabase_realtime' and schemaname = 'public'
                         and tablename = 'group_encryption_epochs') then
        alter publication supabase_realtime add table public.group_encryption_epochs;
    end if;
end;
$$;
