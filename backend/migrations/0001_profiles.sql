-- Profiles: one row per account, written from the sign-up metadata.

-- Every username ever taken, compared without case; a name stays here after its
-- account is gone, so it is never handed out again.
create table public.username_claims (
  username_key text primary key,
  user_id uuid,
  claimed_at timestamptz not null default now()
);
alter table public.username_claims enable row level security;
revoke all on public.username_claims from anon, authenticated;

create table public.profiles (
  id uuid primary key references auth.users (id) on delete cascade,
  username text not null,
  display_name text,
  avatar_url text,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create unique index profiles_username_lower_key on public.profiles (lower(username));
create index profiles_updated_at_idx on public.profiles (updated_at);

alter table public.profiles enable row level security;

revoke all on public.profiles from anon, authenticated;
grant select on public.profiles to authenticated;
grant update (display_name, avatar_url) on public.profiles to authenticated;
grant all on public.profiles to service_role;

create policy "profiles are readable by signed-in users"
  on public.profiles for select to authenticated
  using (true);

create policy "users update their own profile"
  on public.profiles for update to authenticated
  using (id = auth.uid())
  with check (id = auth.uid());

create function public.profiles_touch_updated_at() returns trigger
  language plpgsql
  set search_path = ''
as $$
begin
  new.updated_at := now();
  return new;
end
$$;

create trigger profiles_touch_updated_at
  before update on public.profiles
  for each row execute function public.profiles_touch_updated_at();

-- Runs as its owner: a new account may not write profiles or claims itself.
create function public.handle_new_user() returns trigger
  language plpgsql
  security definer
  set search_path = ''
as $$
declare
  v_username text := btrim(coalesce(new.raw_user_meta_data ->> 'username',
                                    split_part(new.email, '@', 1)));
begin
  insert into public.username_claims (username_key, user_id)
    values (lower(v_username), new.id);
  insert into public.profiles (id, username, display_name, avatar_url)
    values (new.id,
            v_username,
            coalesce(nullif(new.raw_user_meta_data ->> 'name', ''), v_username),
            nullif(new.raw_user_meta_data ->> 'avatar_url', ''));
  return new;
end
$$;
revoke all on function public.handle_new_user() from public, anon, authenticated;

create trigger on_auth_user_created
  after insert on auth.users
  for each row execute function public.handle_new_user();

create function public.is_username_available(p_username text) returns boolean
  language sql
  stable
  security definer
  set search_path = ''
as $$
  select coalesce(btrim(p_username), '') <> ''
     and not exists (select 1 from public.username_claims
                     where username_key = lower(btrim(p_username)))
$$;
revoke all on function public.is_username_available(text) from public;
grant execute on function public.is_username_available(text) to anon, authenticated, service_role;
