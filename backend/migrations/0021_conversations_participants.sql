-- Conversations and their members, as far as the group-key rules need them.

create table if not exists public.conversations (
    id         uuid primary key default gen_random_uuid(),
    is_group   boolean not null default false,
    name       text,
    avatar_url text,
    created_by uuid default auth.uid(),
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

create table if not exists public.participants (
    conversation_id uuid not null references public.conversations (id) on delete cascade,
    user_id         uuid not null,
    role            text default 'member' check (role in ('admin', 'member')),
    left_at         timestamptz,
    invite_status   text check (invite_status in ('pending', 'accepted')),
    invited_by      uuid,
    joined_at       timestamptz not null default now(),
    primary key (conversation_id, user_id)
);

create index if not exists participants_user on public.participants (user_id);

-- Whether the user has a participants row in the conversation (current, former or
-- invited). Runs as its owner so that policies can ask it without recursing into the
-- participants policy.
create or replace function public.is_conversation_participant(p_conversation_id uuid, p_user_id uuid)
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select exists (select 1 from public.participants p
                   where p.conversation_id = p_conversation_id and p.user_id = p_user_id);
$$;

revoke all on function public.is_conversation_participant(uuid, uuid) from public;
grant execute on function public.is_conversation_participant(uuid, uuid) to authenticated, service_role;

alter table public.conversations enable row level security;
alter table public.participants enable row level security;

revoke all on public.conversations from anon, authenticated;
revoke all on public.participants from anon, authenticated;
grant select, insert on public.conversations to authenticated;
grant select, insert on public.participants to authenticated;
grant all on public.conversations, public.participants to service_role;

drop policy if exists conversations_read on public.conversations;
create policy conversations_read on public.conversations
    for select to authenticated
    using (created_by = auth.uid() or public.is_conversation_participant(id, auth.uid()));

drop policy if exists conversations_create on public.conversations;
create policy conversations_create on public.conversations
    for insert to authenticated with check (created_by = auth.uid());

drop policy if exists participants_read on public.participants;
create policy participants_read on public.participants
    for select to authenticated
    using (public.is_conversation_participant(conversation_id, auth.uid()));

-- The creator of a conversation adds its first members.
drop policy if exists participants_added_by_creator on public.participants;
create policy participants_added_by_creator on public.participants
    for insert to authenticated
    with check (exists (select 1 from public.conversations c
                        where c.id = conversation_id and c.created_by = auth.uid()));
